import QtQuick 2.15
import "../Style"
import "../Components"

Item {
    id: page
    objectName: "folderPage"
    readonly property string tr: mainController && mainController.currentLanguage ? "" : ""

    Heading {
        id: heading
        objectName: "folderHeading"
        y: 40
        text: page.tr + qsTr("We are ready to install the essential components to start your journey with SSD Quillstone")
    }
    Row {
        id: folderRow
        anchors.top: heading.bottom
        anchors.topMargin: 40
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 16
        Rectangle {
            width: 460
            height: 24
            radius: UiStyle.radius
            color: UiStyle.layer5
            Text {
                objectName: "targetDirField"
                anchors.fill: parent
                anchors.leftMargin: 8
                anchors.rightMargin: 8
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideMiddle
                text: mainController ? mainController.targetDir : ""
                font.family: UiStyle.openSansFont
                font.pixelSize: UiStyle.mediumTextFont
                color: UiStyle.layer8
            }
        }
        SecondaryTextButton {
            objectName: "browseButton"
            width: 124
            text: page.tr + qsTr("Browse…")
            onClicked: mainController.openFileDialog()
        }
    }
    Column {
        anchors.top: folderRow.bottom
        anchors.topMargin: 24
        anchors.left: folderRow.left
        spacing: 16
        AppCheckBox {
            id: desktop
            objectName: "desktopShortcutBox"
            checked: true
            text: page.tr + qsTr("Create Desktop Shortcut")
        }
        AppCheckBox {
            id: startMenu
            objectName: "startMenuShortcutBox"
            checked: true
            text: page.tr + qsTr("Create Shortcut in Start Menu")
        }
    }
    Footer {
        PrimaryTextButton {
            objectName: "nextButton"
            text: page.tr + qsTr("Next")
            onClicked: {
                mainController.isCreateDesktopShortcut = desktop.checked
                mainController.isCreateShortcutInStartMenu = startMenu.checked
                mainController.doAction()
            }
        }
    }
}
