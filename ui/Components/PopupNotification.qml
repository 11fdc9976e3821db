import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Style"

// The notification panel at the window's right edge, below the title bar.
Popup {
    id: root
    property string title
    property url source
    property var model: null
    property int topOffset: 39
    readonly property alias loader: content
    width: 480
    x: parent ? parent.width - width : 0
    y: topOffset
    height: parent ? parent.height - topOffset : 600
    modal: true
    closePolicy: Popup.CloseOnReleaseOutside
    padding: 0
    Overlay.modal: Item {
        Rectangle {
            anchors.fill: parent
            anchors.topMargin: root.topOffset
            color: UiStyle.layer4
            opacity: 0.7
        }
    }
    background: Rectangle { color: UiStyle.layer8 }
    contentItem: Loader {
        id: content
        objectName: "notificationPanelContent"
        source: root.source
        onLoaded: item.model = Qt.binding(function () { return root.model })
    }
    onOpened: {
        if (notifyController && notifyController.tempNotificationListModel)
            notifyController.tempNotificationListModel.removeAll()
    }
    onClosed: source = ""
}
