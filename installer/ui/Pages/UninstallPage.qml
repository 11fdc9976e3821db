import QtQuick 2.15
import "../Style"
import "../Components"

Item {
    id: page
    objectName: "uninstallPage"
    readonly property string tr: mainController && mainController.currentLanguage ? "" : ""
    readonly property int sideMargin: width === 1000 ? 210 : 32

    Heading {
        id: heading
        objectName: "uninstallHeading"
        y: 40
        text: page.tr + qsTr("You are about to uninstall SSD Quillstone software")
    }
    NormalText {
        id: sub
        anchors.top: heading.bottom
        anchors.topMargin: 16
        anchors.horizontalCenter: parent.horizontalCenter
        text: page.tr + qsTr("Select if you want to:")
    }
    Item {
        objectName: "deleteSettingsArea"
        anchors.top: sub.bottom
        anchors.topMargin: 24
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: page.sideMargin
        anchors.rightMargin: page.sideMargin
        height: 24
        AppCheckBox {
            id: deleteSettings
            objectName: "deleteSettingsBox"
            anchors.centerIn: parent
            checked: false
            text: page.tr + qsTr("Delete Settings for All Users")
        }
    }
    Footer {
        PrimaryTextButton {
            objectName: "cancelButton"
            text: page.tr + qsTr("Cancel")
            onClicked: Qt.quit()
        }
        SecondaryTextButton {
            objectName: "uninstallButton"
            text: page.tr + qsTr("Uninstall")
            onClicked: {
                mainController.isDeleteAllSettings = deleteSettings.checked
                mainController.doAction()
            }
        }
    }
}
