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
}
