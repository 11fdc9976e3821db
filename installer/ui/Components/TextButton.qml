import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Style"

// The text button both button styles share: colours by state, an elided label whose whole text
// shows in a tool tip.
Button {
    id: control
    property color normalColor
    property color hoverColor
    property color pressedColor: UiStyle.layer8
    property color disabledColor: UiStyle.layer5
    property color textColor
    property color textHoverColor
    property color textPressedColor: UiStyle.layer1
    property color textDisabledColor: UiStyle.layer7

    implicitHeight: 24
    hoverEnabled: true
    padding: 4
    font.family: UiStyle.openSansFont
    font.pixelSize: UiStyle.mediumTextFont

    contentItem: Text {
        id: label
        objectName: "label"
        text: control.text
        font: control.font
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: !control.enabled ? control.textDisabledColor
             : control.pressed ? control.textPressedColor
             : control.hovered ? control.textHoverColor : control.textColor
    }
    background: Rectangle {
        radius: UiStyle.radius
        color: !control.enabled ? control.disabledColor
             : control.pressed ? control.pressedColor
             : control.hovered ? control.hoverColor : control.normalColor
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.NoButton
        cursorShape: Qt.PointingHandCursor
    }
    AppToolTip {
        visible: control.hovered && label.truncated
        text: control.text
    }
}
