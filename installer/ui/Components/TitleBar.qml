import QtQuick 2.15
import "../Style"

// Top corners rounded with radius 7, bottom corners square.
Item {
    id: bar
    objectName: "titleBar"
    signal minimizeRequested()
    signal closeRequested()
    Rectangle {
        anchors.fill: parent
        radius: 7
        color: UiStyle.layer1
    }
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: parent.height / 2
        color: UiStyle.layer1
    }
    Image {
        id: logo
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        width: 24
        height: 24
        sourceSize: Qt.size(24, 24)
        source: "qrc:/ui/asset/SSDLOGO.svg"
    }
    Text {
        objectName: "titleText"
        anchors.left: logo.right
        anchors.leftMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        text: (typeof mainController !== "undefined" && mainController)
              ? mainController.appName + " " + (mainController.isUninstall ? "Uninstaller" : "Installer") : ""
        color: UiStyle.layer9
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.largeTextFont
        font.weight: Font.Medium
    }
    Row {
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 16
        IconButton {
            objectName: "minimizeButton"
            iconSize: 14
            hoverColor: UiStyle.layer9
            source: "qrc:/ui/asset/Icon_Minimize-01-01.svg"
            onClicked: bar.minimizeRequested()
        }
        IconButton {
            objectName: "closeButton"
            iconSize: 14
            hoverColor: UiStyle.layer9
            source: "qrc:/ui/asset/Icon_Close-01-01.svg"
            onClicked: bar.closeRequested()
        }
    }
}
