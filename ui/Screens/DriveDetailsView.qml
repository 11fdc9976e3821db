import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Components"
import "../Delegates"
import "../Style"

// The selected drive in detail, below the drive strip.
Item {
    id: screen
    property var controller: null
    property var model: null

    Column {
        anchors.fill: parent
        spacing: 8
        DriveListPanel {
            width: parent.width
            model: drivesModel
            controller: screen.controller
        }
        Flickable {
            id: content
            width: parent.width
            height: screen.height - 144
            contentWidth: Math.max(1032, screen.width)
            contentHeight: Math.max(687, screen.height) - 144
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: AppScrollBar { anchors.right: parent.right; anchors.rightMargin: -10 }
            ScrollBar.horizontal: AppScrollBar {}
            Column {
                width: content.contentWidth
                spacing: 8
                DriveInfoDelegate {
                    id: info
                    objectName: "driveInfo"
                    width: parent.width
                    controller: screen.controller
                    model: screen.controller ? screen.controller.driveSelection : null
                }
                DriveInfoParitionsDelegate {
                    objectName: "drivePartitions"
                    width: parent.width
                    model: screen.controller ? screen.controller.driveSelection : null
                }
                TextButton {
                    id: back
                    objectName: "backToOverview"
                    anchors.right: parent.right
                    width: implicitContentWidth + 30
                    text: qsTr("Back to Overview")
                    onClicked: {
                        drivesController.setToolSelection(-1)
                        drivesController.clickedEvent("Back to Overview")
                    }
                }
            }
        }
    }
}
