import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Components"
import "../Delegates"
import "../Style"

// The secure erase of the selected drive; system drives and drives without the function get a
// notice.
Item {
    id: screen
    property var controller: null
    property var model: null
    readonly property var drive: controller ? controller.driveSelection : null
    readonly property bool qualifies: !!drive && drive.isSupportSecureErase && !drive.isSystemDrive
    readonly property string notice: !drive ? ""
        : drive.isUASP ? qsTr("This function is not available for M.2 drives connected via USB. Please connect directly to an M.2 or PCIe-mode connection to enable this function.")
        : !drive.isSystemDrive ? qsTr("Notice: Function only available for supported Velmora Drives (excluded Velmora old models).")
        : qsTr("Notice: Function not available for system device.")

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
            contentWidth: Math.max(740, screen.width)
            contentHeight: Math.max(478, screen.height)
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: AppScrollBar {}
            ScrollBar.horizontal: AppScrollBar {}
            SecureErasePanel {
                objectName: "erasePanel"
                visible: screen.qualifies
                width: content.contentWidth
                subtitle: screen.drive ? screen.drive.modelNumber : ""
                controller: screen.controller
                model: screen.drive ? screen.drive.secureEraseProgress : null
                drive: screen.drive
            }
            ToolNoticePanel {
                objectName: "eraseNotice"
                visible: !screen.qualifies
                width: content.contentWidth
                title: qsTr("Secure Erase")
                subtitle: screen.drive && screen.drive.modelNumber !== "" ? screen.drive.modelNumber : appSettings.NAStr
                notice: screen.notice
            }
        }
    }
}
