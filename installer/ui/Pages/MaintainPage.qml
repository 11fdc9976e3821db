import QtQuick 2.15
import "../Style"
import "../Components"

Item {
    id: page
    objectName: "maintainPage"
    readonly property string tr: mainController && mainController.currentLanguage ? "" : ""

    Heading {
        id: heading
        objectName: "maintainHeading"
        y: 40
        text: page.tr + qsTr("You already have SSD Quillstone installed:")
    }
    NormalText {
        id: sub
        anchors.top: heading.bottom
        anchors.topMargin: 16
        anchors.horizontalCenter: parent.horizontalCenter
        text: page.tr + qsTr("Select what you want to do:")
    }
    Column {
        anchors.top: sub.bottom
        anchors.topMargin: 32
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 16
        PrimaryTextButton {
            objectName: "openButton"
            width: 176
            text: page.tr + qsTr("Open SSD Quillstone")
            onClicked: mainController.cancelAction()
        }
        SecondaryTextButton {
            objectName: "uninstallButton"
            width: 176
            text: page.tr + qsTr("Uninstall SSD Quillstone")
            onClicked: mainController.doAction()
        }
    }
}
