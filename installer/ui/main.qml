import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import CustomWindow 1.0
import "ui/Style"
import "ui/Components"
import "ui/Pages"

CustomWindow {
    id: window
    objectName: "setupWindow"
    windowWidth: 1000
    windowHeight: 562
    visible: true
    color: "transparent"
    flags: Qt.Window | Qt.FramelessWindowHint | Qt.WindowMinimizeButtonHint | Qt.WindowMaximizeButtonHint
    title: mainController ? mainController.appName : ""

    readonly property bool hasController: typeof mainController !== "undefined" && mainController !== null

    // Pressing stores the mouse position; every move shifts the window by the difference.
    MouseArea {
        id: dragStrip
        objectName: "dragStrip"
        z: 1
        x: 0
        y: 2
        width: parent.width - 80
        height: 40
        property point pressedAt
        onPressed: pressedAt = Qt.point(mouse.x, mouse.y)
        onPositionChanged: {
            window.x += mouse.x - pressedAt.x
            window.y += mouse.y - pressedAt.y
        }
    }

    Rectangle {
        anchors.fill: parent
        color: UiStyle.layer3
        Column {
            anchors.fill: parent
            TitleBar {
                id: titleBar
                width: parent.width
                height: 40
                onMinimizeRequested: window.showMinimized()
                onCloseRequested: exitPage.visible = true
            }
            Item {
                id: pageArea
                width: parent.width
                height: parent.height - titleBar.height
                Loader {
                    id: pageLoader
                    objectName: "pageLoader"
                    anchors.fill: parent
                    source: window.hasController ? mainController.currentPage : ""
                    onLoaded: console.debug("[Setup] page:", source)
                }
                Image {
                    objectName: "watermark"
                    source: "qrc:/ui/asset/LogoInstaller_Quillstone.svg"
                    width: 150
                    height: 84
                    sourceSize: Qt.size(150, 84)
                    x: 40
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: 40
                }
                ExitPage {
                    id: exitPage
                    anchors.fill: parent
                    visible: false
                }
            }
        }
    }

    AppPopup {
        id: popup
        parent: Overlay.overlay
    }

    function showWaiting() {
        popup.title = qsTr("Waiting for set up")
        popup.closeAllowed = false
        popup.contentSource = "qrc:/ui/Components/WaitingContent.qml"
        popup.open()
    }
    Connections {
        target: popup
        function onClosed() { popup.closeAllowed = true }
    }
    Connections {
        target: dataMiningMgr
        function onLegalAreaDetectedChanged() { popup.close() }
    }
    onVisibleChanged: {
        if (visible && !BUILD_UNINSTALLER && !dataMiningMgr.legalAreaDetected)
            showWaiting()
    }
    Component.onCompleted: {
        if (visible && !BUILD_UNINSTALLER && !dataMiningMgr.legalAreaDetected)
            showWaiting()
    }
}
