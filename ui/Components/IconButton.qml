import QtQuick 2.15
import QtQuick.Controls 2.15
import AppIcons 1.0
import "../Style"

// A 24 x 24 button with an icon, coloured as TextButton.
Button {
    id: root
    property url iconSource
    property int iconSize: 16
    property string toolTipString
    readonly property color contentColor: !enabled ? UiStyle.layer7 : pressed ? UiStyle.layer1 : hovered ? UiStyle.layer9 : UiStyle.layer8
    readonly property color backgroundColor: !enabled ? UiStyle.layer5 : pressed ? UiStyle.layer8 : hovered ? "#5D5D5D" : UiStyle.layer6

    implicitWidth: 24
    implicitHeight: 24
    padding: 0
    hoverEnabled: true

    background: Rectangle {
        radius: UiStyle.radius
        color: root.backgroundColor
    }
    contentItem: Item {
        Image {
            anchors.centerIn: parent
            width: root.iconSize
            height: root.iconSize
            sourceSize: Qt.size(root.iconSize, root.iconSize)
            source: IconTint.url(root.iconSource, root.contentColor)
        }
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.NoButton
        cursorShape: Qt.PointingHandCursor
    }

    // The tooltip is made with the first hover: most buttons are never hovered.
    property bool toolTipWanted: false
    onHoveredChanged: if (hovered) toolTipWanted = true
    Loader {
        anchors.fill: parent
        active: root.toolTipWanted && root.toolTipString !== ""
        sourceComponent: AnchorsToolTip {
            text: root.toolTipString
            visible: root.hovered && root.toolTipString !== ""
        }
    }
}
