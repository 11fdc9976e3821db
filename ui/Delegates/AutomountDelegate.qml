import QtQuick 2.15
import "../Components"

// Automount of volumes is off: Disk Clone needs it, and Windows applies it after a restart.
MessageDialog {
    objectName: "automountDialog"
    title: qsTr("Automount Check")
    notificationString: qsTr("Disk Clone requires Automount of volumes to be enabled in Windows. A restart is required to apply this change. The Disk Clone function will be unavailable until the restart has been completed.")
    tag: "automount"

    DefaultTextButton {
        objectName: "restartNowButton"
        text: qsTr("Restart now")
        isOnPopup: true
        onClicked: {
            appPopup.close()
            drivesController.enableAutomount()
            drivesController.reloadData()
            drivesController.restartWindow()
        }
    }
    TextButton {
        objectName: "restartLaterButton"
        text: qsTr("Restart later")
        onClicked: {
            appPopup.close()
            drivesController.enableAutomount()
            drivesController.reloadData()
        }
    }
    TextButton {
        objectName: "cancelButton"
        text: qsTr("Cancel")
        onClicked: {
            appPopup.close()
            drivesController.reloadData()
        }
    }
}
