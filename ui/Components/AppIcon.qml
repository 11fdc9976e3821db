import QtQuick 2.15
import QtQuick.Layouts 1.15
import AppIcons 1.0
import "../Style"

// An icon recoloured entirely by its state, with an optional tooltip.
Item {
    id: root
    property url iconSource
    property int iconSize: 16
    property string toolTipString
    property int tooltipTextFormat: Text.RichText
    property color disableColor: UiStyle.layer6
    property color hoverColor: UiStyle.layer8
    property color normalColor: UiStyle.layer7
    property color pressColor: UiStyle.layer9
    readonly property bool hovered: mouse.containsMouse
    readonly property bool pressed: mouse.pressed
    readonly property color currentColor: !enabled ? disableColor : pressed ? pressColor : hovered ? hoverColor : normalColor
    // The tooltip is made with the first hover: most icons are never hovered.
    property bool toolTipWanted: false
    onHoveredChanged: if (hovered) toolTipWanted = true

    signal clicked
    signal pressAndHold
    signal released

    implicitWidth: Math.max(iconSize, 16)
    implicitHeight: Math.max(iconSize, 16)
    Layout.preferredWidth: Math.max(iconSize, 16)
    Layout.preferredHeight: Math.max(iconSize, 16)

    Image {
        id: image
        objectName: "icon"
        anchors.centerIn: parent
        width: root.iconSize
        height: root.iconSize
        source: IconTint.url(root.iconSource, root.currentColor)
        sourceSize: Qt.size(root.iconSize, root.iconSize)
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

    Loader {
        anchors.fill: parent
        active: root.toolTipWanted && root.toolTipString !== ""
        sourceComponent: AnchorsToolTip {
            objectName: "toolTip"
            text: root.toolTipString
            textFormat: root.tooltipTextFormat
            visible: root.hovered && root.toolTipString !== ""
        }
    }
}
