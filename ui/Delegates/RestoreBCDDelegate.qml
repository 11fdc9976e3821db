import QtQuick 2.15
import QtQuick.Layouts 1.15
import "../Components"

// The selected drive lacks the Windows Boot Manager: restore the saved boot data or keep it.
MessageDialog {
    id: root
    objectName: "restoreBcdDialog"
    property var controller: null
    title: qsTr("Incorrect Source Boot Data Information")
    notificationString: controller ? qsTr("SSD Quillstone detected that Windows Boot Manager is not present on disk %1 - %2. Do you want to restore to a previous version of the Windows Boot Manager?")
                                        .arg(controller.driveSelectionIndex)
                                        .arg(controller.driveSelection ? controller.driveSelection.modelNumber : "")
                                   : ""
    tag: "bdf"
    onCloseClicked: if (controller) controller.wakeUpCommand(false)

    DefaultTextButton {
        objectName: "restoreButton"
        text: qsTr("Restore")
        isOnPopup: true
        onClicked: {
            appPopup.close()
            root.controller.wakeUpCommand(true)
        }
    }
    TextButton {
        id: keep
        objectName: "keepButton"
        text: qsTr("Keep Current Boot Record")
        Layout.preferredWidth: keep.implicitContentWidth + 20
        onClicked: {
            appPopup.close()
            root.controller.wakeUpCommand(false)
        }
    }
}
