import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Style"
import "../Components"
import "Links.js" as Links

Item {
    id: page
    objectName: "privacyPage"
    readonly property string language: mainController ? mainController.currentLanguage : "en_US"
    readonly property string tr: language ? "" : ""
    readonly property string site: typeof webSite !== "undefined" ? webSite : ""

    Heading {
        id: heading
        objectName: "privacyHeading"
        y: 40
        text: page.tr + qsTr("Before we start")
    }
    NormalText {
        id: sub
        anchors.top: heading.bottom
        anchors.topMargin: 16
        anchors.horizontalCenter: parent.horizontalCenter
        text: page.tr + qsTr("Select what you want to do:")
    }
    ButtonGroup { id: choice }
    Column {
        anchors.top: sub.bottom
        anchors.topMargin: 24
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 200
        anchors.rightMargin: 200
        spacing: 16
        AppRadioButton {
            id: share
            objectName: "shareChoice"
            width: parent.width
            ButtonGroup.group: choice
            text: page.tr + qsTr("Share with VELMORA your usage to enable a customized experience and help VELMORA improve SSD Quillstone. Read the VELMORA SSD Quillstone %1Privacy Policy Statement%2.")
                  .arg("<font color=\"" + UiStyle.accent1 + "\">").arg("</font>")
            MouseArea {
                objectName: "privacyStatementLink"
                width: 132
                height: 16
                anchors.right: parent.right
                anchors.rightMargin: 146
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 6
                cursorShape: Qt.PointingHandCursor
                onClicked: mainController.openURL(Links.policyUrl(page.site, page.language, "privacy-policy"))
            }
        }
        Text {
            objectName: "smallPrint"
            width: parent.width
            leftPadding: 24
            wrapMode: Text.WordWrap
            font.family: UiStyle.openSansFont
            font.pixelSize: UiStyle.minimumTextFont
            color: UiStyle.layer7
            text: page.tr + qsTr("By enabling data usage, VELMORA may collect and process device information for the purpose of analytics, to improve our products and services, for support purposes, and as otherwise set forth in our Privacy Policy.")
        }
        AppRadioButton {
            id: later
            objectName: "laterChoice"
            width: parent.width
            ButtonGroup.group: choice
            text: page.tr + qsTr("I will decide later to opt-in using SSD Quillstone software settings.")
        }
    }
    Footer {
        PrimaryTextButton {
            objectName: "nextButton"
            text: page.tr + (mainController ? mainController.nextBtnDisplay : "")
            enabled: share.checked || later.checked
            onClicked: {
                mainController.setDataCollectionConsent(share.checked)
                mainController.doAction()
            }
        }
    }
}
