import QtQuick 2.15

// Elided at the right; the whole text shows as a tooltip while the mouse is over a cut text.
NormalText {
    id: root
    elide: Text.ElideRight

    MouseArea {
        id: hover
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.NoButton
        // The tooltip is made with the first hover: most texts are never hovered.
        property bool toolTipWanted: false
        onContainsMouseChanged: if (containsMouse) toolTipWanted = true
    }

    Loader {
        anchors.fill: parent
        active: hover.toolTipWanted
        sourceComponent: AnchorsToolTip {
            objectName: "toolTip"
            text: root.text
            visible: hover.containsMouse && root.truncated
        }
    }
}
