import QtQuick 2.15
import "../Components"
import "../Style"

// The notification panel: the count, "Delete all", and one toast per notification; a toast's
// delete icon folds it away and then removes its row.
Item {
    id: root
    property var model: null
    property int count: model ? model.count : 0

    Connections {
        target: root.model
        ignoreUnknownSignals: true
        function onCountChanged() {
            root.count = root.model.count
        }
    }

    Item {
        id: header
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 10
        height: 24
        Text {
            objectName: "notificationCount"
            anchors.verticalCenter: parent.verticalCenter
            textFormat: Text.RichText
            text: qsTr("You have <b>%1 new</b> notifications").arg(root.count)
            color: "black"
            font.family: UiStyle.openSansFont
            font.pixelSize: UiStyle.mediumTextFont
        }
        Text {
            objectName: "deleteAll"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("Delete all")
            color: "black"
            font.bold: true
            font.family: UiStyle.openSansFont
            font.pixelSize: UiStyle.mediumTextFont
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: if (root.model) root.model.removeAll()
            }
        }
    }
    ListView {
        id: list
        objectName: "notificationList"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: header.bottom
        anchors.bottom: parent.bottom
        anchors.topMargin: 10
        spacing: 5
        clip: true
        model: root.model
        delegate: ToastNotification {
            id: toast
            objectName: "panelToast" + index
            width: list.width
            model: element
            isTipHidden: true
            exitBtnIconSource: "qrc:/ui/asset/notification_icons/delete.svg"
            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                height: 1
                color: UiStyle.layer8
            }
            Timer {
                id: deleteTimer
                interval: 200
                onTriggered: fold.start()
            }
            NumberAnimation {
                id: fold
                target: toast
                property: "height"
                to: 0
                duration: 500
                easing.type: Easing.OutSine
                // The row as it is now: a notification pushed meanwhile moves rows.
                onFinished: if (root.model) root.model.removeIndex(index)
            }
            onClicked: deleteTimer.start()
        }
    }
}
