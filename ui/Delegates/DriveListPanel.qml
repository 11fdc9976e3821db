import QtQuick 2.15
import "../Components"

// The drive strip: one tag per drive, the selected drive checked; the selector of the drive screens.
PanelContainer {
    id: root
    property var model: null
    property var controller: null
    title: qsTr("Drive List")
    width: 1020
    height: 136

    ListView {
        id: list
        objectName: "driveStrip"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.bottomMargin: 12
        height: 80
        orientation: ListView.Horizontal
        spacing: 8
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        keyNavigationEnabled: false
        interactive: contentWidth > width
        model: root.model
        currentIndex: root.controller ? root.controller.driveSelectionIndex : -1
        delegate: DriveTag {
            objectName: "driveTag" + index
            model: detailedModel
            checked: ListView.isCurrentItem
            onClicked: {
                if (index === list.currentIndex)
                    return
                if (root.controller)
                    root.controller.setDriveSelection(index)
                else
                    list.currentIndex = index
            }
        }
    }
    // The strip runs sideways and a wheel turns up and down: a turn of either kind moves the
    // strip when it holds more tags than it shows. Clicks go through to the tags.
    MouseArea {
        objectName: "driveStripWheel"
        anchors.fill: list
        acceptedButtons: Qt.NoButton
        enabled: list.interactive
        onWheel: {
            const turn = wheel.pixelDelta.x !== 0 || wheel.pixelDelta.y !== 0
                ? (Math.abs(wheel.pixelDelta.x) > Math.abs(wheel.pixelDelta.y) ? wheel.pixelDelta.x : wheel.pixelDelta.y)
                : (Math.abs(wheel.angleDelta.x) > Math.abs(wheel.angleDelta.y) ? wheel.angleDelta.x : wheel.angleDelta.y)
            const last = list.originX + list.contentWidth - list.width
            list.contentX = Math.max(list.originX, Math.min(last, list.contentX - turn))
            wheel.accepted = true
        }
    }
}
