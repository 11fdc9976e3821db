import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Tidepool.Window 1.0
import CustomWindow 1.0
import ToolListModel 1.0
import "ui/Components"
import "ui/Style"
import "ui"

// The program's window: title bar, tool side bar and the screen the controller names, with the
// program-wide overlays (dialog host, notifications, screen lock).
Window {
    id: root
    property var controller: drivesController
    flags: Qt.Window | Qt.FramelessWindowHint | Qt.WindowMinMaxButtonsHint
    color: "transparent"
    // Shown once its size is final (at the end of its completion, below): a window shown at the
    // bound size and then resized is laid out, drawn and, being transparent, composed by the
    // window system twice, and the user sees it jump.
    visible: false
    width: Math.min(1368 * framelessHelper.scaleFactor, framelessHelper.availableWidth)
    height: Math.min(768 * framelessHelper.scaleFactor, framelessHelper.availableHeigth)

    Component.onCompleted: {
        width = Math.min(1368, framelessHelper.availableWidth)
        height = Math.min(768, framelessHelper.availableHeigth)
        visible = true
        if (!root.controller || !root.controller.automountEnable)
            showAutomountCheck()
    }

    FramelessHelper {
        id: framelessHelper
        objectName: "framelessHelper"
        titleBarHeight: topBar.height
        onCustomWindowStateChanged: if (loader.item) loader.item.isMaximized = customWindowState === Window.Maximized
    }

    ToolListModel { id: toolListModel }
    ScreenLocker { id: screenLocker; objectName: "screenLocker" }

    CustomBorderRect {
        borderColor: "#4B4B4C"
        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 1
            spacing: 0

            Item {
                id: topBar
                objectName: "topBar"
                Layout.fillWidth: true
                Layout.preferredHeight: 39
                Loader {
                    id: loader
                    anchors.fill: parent
                    source: "ui/TitleBar.qml"
                    onLoaded: item.helpers = framelessHelper
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: 0
                LeftBar {
                    id: leftBar
                    objectName: "leftBar"
                    Layout.preferredWidth: 318
                    Layout.fillHeight: true
                    enabled: !screenLocker.enabled
                    model: toolListModel
                    controller: root.controller
                }
                MainContent {
                    id: mainContent
                    objectName: "mainContent"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    controller: root.controller
                    asynchronousAtStart: true
                }
            }
        }

        Text {
            objectName: "versionText"
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.rightMargin: 8
            anchors.bottomMargin: 4
            text: appSettings ? appSettings.swVersion : ""
            color: UiStyle.layer6
            font.family: UiStyle.openSansFont
            font.pixelSize: UiStyle.mediumTextFont
        }
    }

    AppPopup {
        id: appPopup
        objectName: "appPopup"
        Overlay.modal: Rectangle {
            y: topBar.height
            color: Qt.rgba(0.169, 0.169, 0.169, 0.3)
        }
    }

    ListView {
        id: listNotification
        objectName: "listNotification"
        anchors.top: parent.top
        anchors.topMargin: 54
        anchors.right: parent.right
        anchors.rightMargin: 16
        width: 460
        height: contentHeight
        spacing: 5
        visible: count !== 0
        // New toasts come in at the top: the column shows from its first row.
        onCountChanged: positionViewAtBeginning()
        model: notifyController ? notifyController.tempNotificationListModel : null
        delegate: ToastNotification {
            objectName: "toast" + index
            model: element
            onClicked: notifyController.tempNotificationListModel.removeIndex(index)
            // A toast's time starts when it becomes the last of the column (at the foot, the next
            // to go); a toast added above leaves the last one's time running. Looked at once the
            // list has settled: while rows come and go, index and count change one after the other.
            readonly property bool isLast: index === listNotification.count - 1
            onIsLastChanged: Qt.callLater(root.checkLastToast)
            Component.onCompleted: Qt.callLater(root.checkLastToast)
        }
    }

    // The last toast of the column stays toastInterval, then fades and goes (tests shorten it).
    property int toastInterval: 5000
    property var lastToast: null
    function checkLastToast() {
        const last = listNotification.count > 0 ? listNotification.itemAtIndex(listNotification.count - 1) : null
        const element = last ? last.model : null
        if (element === lastToast)
            return
        lastToast = element
        if (element)
            toastTimer.restart()
    }
    Timer {
        id: toastTimer
        objectName: "toastTimer"
        interval: root.toastInterval
        onTriggered: {
            if (listNotification.count === 0 || toastFade.running)
                return
            listNotification.currentIndex = listNotification.count - 1
            toastFade.fading = listNotification.currentItem
            toastFade.target = toastFade.fading
            toastFade.start()
        }
    }
    NumberAnimation {
        id: toastFade
        // The toast that fades: a toast closed or cleared meanwhile is gone (null), and then
        // nothing else is removed in its place.
        property var fading: null
        property: "opacity"
        from: 1.0
        to: 0.0
        duration: 1500
        easing.type: Easing.OutSine
        onFinished: {
            if (fading && listNotification.count > 0 && listNotification.currentItem === fading)
                notifyController.tempNotificationListModel.removeIndex(listNotification.currentIndex)
            fading = null
        }
    }

    PopupNotification {
        id: popupNotification
        objectName: "popupNotification"
        topOffset: topBar.height
        model: notifyController ? notifyController.notificationListModel : null
    }

    Connections {
        target: appSettings
        ignoreUnknownSignals: true
        function onCurrentLanguageChanged() {
            loader.source = ""
            loader.source = "ui/TitleBar.qml"
            toolListModel.resetModel()
            mainContent.reload()
        }
    }

    // The program-wide dialogs and the rescan.
    function rescan() {
        appPopup.source = "qrc:/ui/Delegates/ScanningPopupDelegate.qml"
        appPopup.isEnableTimeout = false
        appPopup.timeoutValue = 2000
        appPopup.open()
        reloadTimer.start()
        if (drivesController)
            drivesController.clickedEvent("Refresh Drives")
    }
    function showAutomountCheck() {
        appPopup.close()
        appPopup.source = "qrc:/ui/Delegates/AutomountDelegate.qml"
        appPopup.open()
    }
    Timer {
        id: reloadTimer
        objectName: "reloadTimer"
        interval: 500
        onTriggered: if (drivesController) drivesController.initReload()
    }
    Connections {
        target: root.controller
        ignoreUnknownSignals: true
        function onReloadFinished() {
            if (appPopup.source.toString() === "qrc:/ui/Delegates/ScanningPopupDelegate.qml")
                appPopup.close()
        }
        function onBringWindowToForegroundTrigged() {
            root.show()
            root.raise()
            root.requestActivate()
        }
        function onErrorOccurred(title, messsage) {
            appPopup.source = "qrc:/ui/Delegates/ErrorMessagePopupDelegate.qml"
            const dialog = appPopup.loader.item
            dialog.title = title
            dialog.notificationString = messsage
            dialog.buttonString = qsTr("Exit")
            dialog.isExit = true
            dialog.helpers = framelessHelper
            appPopup.open()
        }
        function onAutomount(value) { root.showAutomountCheck() }
        function onBootDataRestoreRequest() {
            appPopup.close()
            appPopup.source = "qrc:/ui/Delegates/RestoreBCDDelegate.qml"
            appPopup.loader.item.controller = root.controller
            appPopup.open()
        }
    }
}
