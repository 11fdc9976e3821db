import QtQuick 2.15
import "../Style"
import "../Components"

Item {
    id: page
    objectName: "installingPage"
    readonly property string tr: mainController && mainController.currentLanguage ? "" : ""
    readonly property bool uninstall: mainController ? mainController.isUninstall : false

    AppProgressBar {
        id: bar
        objectName: "installingProgress"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 32
        anchors.rightMargin: 32
        y: 120
        title: page.tr + (page.uninstall ? qsTr("Uninstalling...") : qsTr("Installing..."))
        value: mainController ? mainController.installingProgress : 0
    }
    NormalText {
        objectName: "installingNote"
        anchors.top: bar.bottom
        anchors.topMargin: 16
        anchors.left: bar.left
        text: page.tr + qsTr("Please wait while Setup configures SSD Quillstone.")
    }
}
