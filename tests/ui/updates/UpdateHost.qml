import QtQuick 2.15
import QtQuick.Controls 2.15
import "qrc:/ui/Components"

// The main window's dialog host, toast column and notification panel, as the dialogs and
// notifications find them in the program.
Rectangle {
    id: host
    width: 1368
    height: 768
    color: "#1F1F1F"

    function openDialog(source) {
        appPopup.source = source
        appPopup.open()
    }
    function openPanel() {
        popupNotification.title = qsTr("Notification")
        popupNotification.source = "qrc:/ui/Delegates/PopupContentNotification.qml"
        popupNotification.open()
    }

    Item { id: screenLocker; enabled: false; visible: false }
    // At the size the program gives it.
    AppPopup {
        id: appPopup
        objectName: "appPopup"
    }
    ListView {
        objectName: "listNotification"
        anchors.top: parent.top
        anchors.topMargin: 54
        anchors.right: parent.right
        anchors.rightMargin: 16
        width: 460
        height: contentHeight
        spacing: 5
        model: notifyController.tempNotificationListModel
        // New toasts come in at the top: the column shows from its first row.
        onCountChanged: positionViewAtBeginning()
        delegate: ToastNotification {
            objectName: "toast" + index
            model: element
        }
    }
    PopupNotification {
        id: popupNotification
        objectName: "popupNotification"
        topOffset: 39
        model: notifyController.notificationListModel
    }
}
