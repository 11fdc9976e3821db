import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Components"
import "../Delegates"

// The copy of the selected drive onto a destination drive: the drive strip above the clone panel.
Item {
    id: screen
    property var controller: null
    property var model: null

    Column {
        anchors.fill: parent
        spacing: 8
        DriveListPanel {
            objectName: "cloneDriveStrip"
            width: parent.width
            enabled: !screenLocker.enabled
            model: drivesModel
            controller: screen.controller
        }
        Flickable {
            id: content
            width: parent.width
            height: screen.height - 144
            contentWidth: Math.max(740, screen.width)
            contentHeight: Math.max(478, screen.height) - 144
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: AppScrollBar {}
            ScrollBar.horizontal: AppScrollBar {}
            DiskClonePanel {
                objectName: "diskClonePanel"
                width: content.contentWidth
                height: content.contentHeight
                controller: screen.controller
            }
        }
    }
}
