import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Style"

// A 16 x 16 box that toggles on a left click only.
CheckBox {
    id: control
    spacing: 8
    padding: 0
    font.family: UiStyle.openSansFont
    font.pixelSize: UiStyle.mediumTextFont
    indicator: Rectangle {
        implicitWidth: 16
        implicitHeight: 16
        x: control.leftPadding
        y: (control.height - height) / 2
        radius: UiStyle.radius
        color: UiStyle.layer6
        Rectangle {
            objectName: "mark"
            anchors.centerIn: parent
            width: 8
            height: 8
            radius: 2
            color: UiStyle.layer9
            visible: control.checked
        }
    }
    contentItem: Text {
        text: control.text
        font: control.font
        color: UiStyle.layer8
        verticalAlignment: Text.AlignVCenter
        leftPadding: control.indicator.width + control.spacing
        wrapMode: Text.WordWrap
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton | Qt.MiddleButton
        cursorShape: Qt.PointingHandCursor
    }
}
