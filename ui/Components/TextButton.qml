import QtQuick 2.15
import QtQuick.Layouts 1.15
import "../Style"

// A labelled button. Its colours (label on background) go by the first matching state:
// disabled, pressed, hovered, normal.
Item {
    id: root
    property string text
    readonly property real implicitContentWidth: label.implicitWidth
    readonly property bool hovered: mouse.containsMouse
    readonly property bool pressed: mouse.pressed
    readonly property bool truncated: label.truncated

    property color disabledTextColor: UiStyle.layer7
    property color disabledBackgroundColor: UiStyle.layer5
    property color pressedTextColor: UiStyle.layer1
    property color pressedBackgroundColor: UiStyle.layer8
    property color hoveredTextColor: UiStyle.layer9
    property color hoveredBackgroundColor: "#5D5D5D"
    property color normalTextColor: UiStyle.layer8
    property color normalBackgroundColor: UiStyle.layer6
    // The tooltip of a cut label; the light variant brings its own.
    property bool showDarkToolTip: true

    readonly property color textColor: !enabled ? disabledTextColor
                                     : pressed ? pressedTextColor
                                     : hovered ? hoveredTextColor : normalTextColor
    readonly property color backgroundColor: !enabled ? disabledBackgroundColor
                                           : pressed ? pressedBackgroundColor
                                           : hovered ? hoveredBackgroundColor : normalBackgroundColor

    signal clicked
    signal pressAndHold
    signal released

    implicitWidth: 108
    implicitHeight: 24
    Layout.preferredWidth: 108
    Layout.preferredHeight: 24

    Rectangle {
        objectName: "background"
        anchors.fill: parent
        radius: UiStyle.radius
        color: root.backgroundColor
    }

    Text {
        id: label
        objectName: "label"
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 4
        text: root.text
        color: root.textColor
        font.family: UiStyle.openSansFont
        font.pixelSize: 12
        font.weight: Font.Normal
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideMiddle
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        enabled: root.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
        onPressAndHold: root.pressAndHold()
        onReleased: root.released()
    }

    AnchorsToolTip {
        objectName: "toolTip"
        text: root.text
        visible: root.showDarkToolTip && root.hovered && root.truncated
    }
}
