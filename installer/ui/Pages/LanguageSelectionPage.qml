import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Style"
import "../Components"
import "Links.js" as Links

Item {
    id: page
    objectName: "languagePage"
    readonly property var languages: [
        ["English (American English)", "en_US"], ["German (Deutsch)", "de_DE"], ["French (Français)", "fr_FR"],
        ["Spanish (Español de España)", "es_ES"], ["Italian (Italiano)", "it_IT"], ["Portuguese (Português)", "pt_PT"],
        ["Korean (한국어)", "ko_KR"], ["Japanese (日本語)", "ja_JP"], ["Russian (Pусский)", "ru_RU"],
        ["Traditional Chinese (繁體)", "zh_TW"], ["Simplified Chinese (简体)", "zh_CN"]]
    readonly property string language: mainController ? mainController.currentLanguage : "en_US"
    // Read by every translated text, so that a language change rebuilds them.
    readonly property string tr: language ? "" : ""
    readonly property string site: typeof webSite !== "undefined" ? webSite : ""
    readonly property bool wide: width === 1000

    Heading {
        id: heading
        objectName: "languageHeading"
        y: 40
        text: page.tr + (mainController ? mainController.titleLanguagePage : "")
    }

    ButtonGroup { id: languageGroup }
    Grid {
        objectName: "languageGrid"
        anchors.top: heading.bottom
        anchors.topMargin: 24
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 200
        anchors.rightMargin: 200
        columns: Math.max(1, Math.floor(width / (page.wide ? 300 : 260)))
        Repeater {
            model: page.languages
            AppRadioButton {
                objectName: "language_" + modelData[1]
                width: page.wide ? 300 : 260
                height: 40
                text: modelData[0]
                ButtonGroup.group: languageGroup
                checked: index === 0
                onToggled: if (checked && mainController) mainController.currentLanguage = modelData[1]
            }
        }
    }

    Footer {
        PrimaryTextButton {
            objectName: "nextButton"
            text: page.tr + (mainController ? mainController.nextBtnDisplay : "")
            enabled: dataMiningMgr.legalAreaDetected && dataMiningMgr.agreeEULA_TOS_PP
            onClicked: mainController.doAction()
        }
    }
    AppCheckBox {
        id: agree
        objectName: "agreeBox"
        x: 260
        anchors.verticalCenter: parent.bottom
        anchors.verticalCenterOffset: -40
        checked: dataMiningMgr.agreeEULA_TOS_PP
        onToggled: dataMiningMgr.agreeEULA_TOS_PP = checked
    }
    Text {
        id: agreement
        objectName: "agreementLine"
        anchors.left: agree.right
        anchors.leftMargin: 8
        anchors.verticalCenter: agree.verticalCenter
        textFormat: Text.RichText
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.mediumTextFont
        color: UiStyle.layer8
        readonly property string linkStyle: "style=\"color:" + UiStyle.accent1 + "; text-decoration:none\""
        readonly property string privacyUrl: Links.policyUrl(page.site, page.language, "privacy-policy")
        readonly property string termsUrl: Links.policyUrl(page.site, page.language, "terms-of-use")
        text: page.tr + qsTr("I agree to %1EULA%2, %3Privacy Policy%4, and %5Terms of Service%6")
              .arg("<a href=\"EULA\" " + linkStyle + ">").arg("</a>")
              .arg("<a href=\"" + privacyUrl + "\" " + linkStyle + ">").arg("</a>")
              .arg("<a href=\"" + termsUrl + "\" " + linkStyle + ">").arg("</a>")
        onLinkActivated: page.openLink(link)
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.NoButton
            cursorShape: parent.hoveredLink ? Qt.PointingHandCursor : Qt.ArrowCursor
        }
    }

    function openLink(link) {
        if (link.indexOf("http") !== -1)
            mainController.openURL(link)
        else if (link === "EULA")
            eulaWindow.open()
    }

    Popup {
        id: eulaWindow
        objectName: "eulaWindow"
        width: 480
        height: 368
        anchors.centerIn: Overlay.overlay
        modal: true
        padding: 0
        closePolicy: Popup.CloseOnEscape
        onOpened: eulaText.text = mainController ? mainController.eula : ""
        background: Rectangle { color: UiStyle.layer5; radius: UiStyle.radius }
        contentItem: Item {
            Rectangle {
                id: eulaHeader
                width: parent.width
                height: 40
                color: UiStyle.layer6
                radius: UiStyle.radius
                Text {
                    anchors.left: parent.left
                    anchors.leftMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    text: "EULA"
                    font.family: UiStyle.openSansFont
                    font.pixelSize: UiStyle.titleTextPopupFont
                    font.weight: Font.DemiBold
                    color: UiStyle.layer9
                }
                IconButton {
                    objectName: "eulaClose"
                    anchors.right: parent.right
                    anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    iconSize: 12
                    source: "qrc:/ui/asset/Icon_Close-01-01.svg"
                    onClicked: eulaWindow.close()
                }
            }
            Flickable {
                anchors.top: eulaHeader.bottom
                anchors.bottom: parent.bottom
                anchors.horizontalCenter: parent.horizontalCenter
                width: 460
                clip: true
                contentWidth: width
                contentHeight: eulaText.height
                ScrollBar.vertical: ScrollBar {}
                Text {
                    id: eulaText
                    objectName: "eulaText"
                    width: 460
                    textFormat: Text.RichText
                    wrapMode: Text.WordWrap
                    color: UiStyle.layer8
                    font.family: UiStyle.openSansFont
                    font.pixelSize: UiStyle.mediumTextFont
                }
            }
        }
    }
}
