import QtQuick 2.15
import "../Style"
import "../Components"

Item {
    id: page
    objectName: "finishPage"
    readonly property string tr: mainController && mainController.currentLanguage ? "" : ""
    readonly property int result: mainController ? mainController.finalResult : 0
    // What stopped the work, where the worker could name it (a folder in use).
    readonly property string cause: mainController ? mainController.finalResultCause : ""
    readonly property bool uninstall: mainController ? mainController.isUninstall : false

    Column {
        anchors.centerIn: parent
        anchors.verticalCenterOffset: -40
        width: parent.width - 64
        spacing: 8
        Image {
            objectName: "finishWarning"
            visible: page.result !== 0
            anchors.horizontalCenter: parent.horizontalCenter
            width: 32
            height: 32
            sourceSize: Qt.size(32, 32)
            source: "qrc:/ui/asset/warning_red.svg"
        }
        Item { visible: page.result !== 0; width: 1; height: 16 - parent.spacing }
        Text {
            objectName: "finishHeading"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            font.family: UiStyle.openSansFont
            font.pixelSize: UiStyle.largeTextFont
            font.weight: Font.Medium
            color: page.result === 0 ? UiStyle.accent1 : UiStyle.layer9
            text: page.tr + (page.result === 0 ? qsTr("Congratulations!")
                  : qsTr("%1 was unable to complete the installation.")
                    .arg(page.uninstall ? "Velmora SSD Quillstone Uninstaller" : "Velmora SSD Quillstone Installer"))
        }
        Text {
            objectName: "finishDetail"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            font.family: UiStyle.openSansFont
            font.pixelSize: UiStyle.mediumTextFont
            color: page.result === 0 ? UiStyle.accent1 : UiStyle.layer6
            text: page.tr + page.detail()
        }
    }
    function detail() {
        if (result === 0)
            return qsTr("%1 successful.").arg(uninstall ? qsTr("Uninstallation") : qsTr("Installation"))
        if (result === 2)
            return qsTr("A network error has occurred. Please try again.")
        if (result === 7)
            return qsTr("%1 only support Windows 10 64bit 21H2 and later.").arg("Velmora SSD Quillstone 2.0")
        if (cause !== "")
            return cause
        if (uninstall)
            return " ERR_CODE: " + result
        return qsTr("Failed to install required components due to some error.")
    }
    Footer {
        PrimaryTextButton {
            objectName: "startButton"
            visible: !page.uninstall && page.result === 0
            text: page.tr + qsTr("Start SSD Quillstone")
            onClicked: mainController.doAction()
        }
        SecondaryTextButton {
            objectName: "finishButton"
            text: page.tr + qsTr("Finish")
            onClicked: mainController.cancelAction()
        }
    }
}
