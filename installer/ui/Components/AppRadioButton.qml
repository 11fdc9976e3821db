import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Style"

RadioButton {
    id: control
    spacing: 8
    padding: 0
    font.family: UiStyle.openSansFont
    font.pixelSize: UiStyle.mediumTextFont
    indicator: Rectangle {
        implicitWidth: 16
        implicitHeight: 16
        x: control.leftPadding
        y: control.contentItem && control.contentItem.lineCount > 1 ? 0 : (control.height - height) / 2
        radius: 8
        color: UiStyle.layer6
        Rectangle {
            anchors.centerIn: parent
            width: 8
            height: 8
            radius: 4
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
        textFormat: Text.StyledText
    }
}
