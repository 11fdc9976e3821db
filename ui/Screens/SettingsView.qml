import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../Components"
import "../Style"

// The program's settings: language and start with Windows, the software version and its update
// check, the alert thresholds, and the privacy pages, licence and data-sharing consent.
PanelContainer {
    id: screen
    objectName: "settingsView"
    property var controller: null
    property var model: null
    readonly property var software: typeof softwareController !== "undefined" ? softwareController : null
    // "en_US": language "en", region "US".
    readonly property string languageCode: appSettings.currentLanguage.substring(0, 2)
    readonly property string regionCode: appSettings.currentLanguage.substring(3, 5)

    title: qsTr("Settings")
    subtitle: qsTr("Basic setting information for the app")
    clip: true

    function webPage(page) {
        return appSettings.webSiteOrigin + "/" + regionCode + "/" + languageCode + "/s/" + page
    }
    // The display names of the languages in the order of their keys, which is the order of
    // currentLanguageIndex.
    function languageNames() {
        const map = appSettings.supportedLanguages
        return Object.keys(map).sort().map(function (key) { return map[key] })
    }
    function changeLanguage(index) {
        if (index === appSettings.currentLanguageIndex)
            return
        // This screen goes with the content area's loader; what the change needs is held first.
        const settings = appSettings
        const loader = screen.parent
        if (loader && loader.active !== undefined)
            loader.active = false
        // Without a new translation nothing rebuilds the content area: it comes back as it was.
        if (!settings.updateCurrentLanguage(index) && loader && loader.active !== undefined)
            loader.active = true
    }
    function applyThresholds() {
        // Leaving a field first settles its text (a cleared used space comes back).
        applyButton.forceActiveFocus()
        // An empty field keeps its stored value.
        if (usedSpace.text === "")
            usedSpace.text = appSettings.usedSpaceThreshold
        if (driveHealth.text === "")
            driveHealth.text = appSettings.driveHealthThreshold
        if (temperature.text === "")
            temperature.text = appSettings.temperatureThreshold
        appSettings.usedSpaceThreshold = parseInt(usedSpace.text)
        appSettings.driveHealthThreshold = parseInt(driveHealth.text)
        appSettings.temperatureThreshold = parseInt(temperature.text)
    }
    function resetThresholds() {
        usedSpace.text = "90"
        driveHealth.text = "10"
        temperature.text = "70"
        applyThresholds()
    }

    component PanelTitle: Text {
        x: 16
        y: 8
        color: UiStyle.layer9
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.largeTextFont
        font.weight: Font.DemiBold
    }
    component RowLabel: Text {
        color: UiStyle.layer9
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.mediumTextFont
        font.weight: Font.Normal
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    component RowValue: Text {
        width: 175
        color: UiStyle.layer7
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.mediumTextFont
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    component ThresholdBox: Rectangle {
        property alias input: field
        property string inputName
        width: 108
        height: 24
        radius: UiStyle.radius
        color: UiStyle.layer5
        border.color: field.activeFocus ? UiStyle.layer9 : UiStyle.layer6
        TextInputApp {
            id: field
            objectName: parent.inputName
            anchors.fill: parent
            selectionColor: UiStyle.layer9
            selectedTextColor: UiStyle.layer1
        }
    }

    Flickable {
        id: content
        objectName: "settingsContent"
        anchors.fill: parent
        contentWidth: Math.max(900, width)
        contentHeight: Math.max(422, height)
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: AppScrollBar {}
        ScrollBar.horizontal: AppScrollBar {}

        Column {
            x: 16
            y: 64
            width: content.contentWidth - 32
            spacing: 8

            Row {
                width: parent.width
                spacing: 8

                AppPanel {
                    objectName: "generalPanel"
                    width: (parent.width - parent.spacing) / 2
                    height: 179
                    PanelTitle { text: qsTr("General") }
                    Column {
                        anchors.fill: parent
                        anchors.topMargin: 40
                        anchors.leftMargin: 32
                        anchors.rightMargin: 32
                        spacing: 16
                        Item {
                            width: parent.width
                            height: 24
                            RowLabel {
                                anchors.left: parent.left
                                anchors.right: languageBox.left
                                anchors.verticalCenter: parent.verticalCenter
                                text: qsTr("Languages")
                            }
                            ComboBox {
                                id: languageBox
                                objectName: "languageBox"
                                anchors.right: parent.right
                                width: 196
                                height: 24
                                model: screen.languageNames()
                                currentIndex: appSettings.currentLanguageIndex
                                onActivated: screen.changeLanguage(index)
                                background: Rectangle {
                                    color: UiStyle.layer6
                                    border.color: UiStyle.borderColor
                                    radius: UiStyle.radius
                                }
                                contentItem: Text {
                                    objectName: "languageText"
                                    leftPadding: 8
                                    rightPadding: 24
                                    text: languageBox.displayText
                                    color: UiStyle.layer9
                                    font.family: UiStyle.openSansFont
                                    font.pixelSize: UiStyle.mediumTextFont
                                    verticalAlignment: Text.AlignVCenter
                                    elide: Text.ElideRight
                                }
                                indicator: Image {
                                    x: languageBox.width - width - 10
                                    y: (languageBox.height - height) / 2
                                    width: 10
                                    height: 6
                                    source: "qrc:/ui/asset/chevron_down.svg"
                                    sourceSize: Qt.size(10, 6)
                                    MouseArea {
                                        anchors.fill: parent
                                        anchors.margins: -6
                                        cursorShape: Qt.PointingHandCursor
                                        onClicked: languageBox.popup.visible ? languageBox.popup.close() : languageBox.popup.open()
                                    }
                                }
                                delegate: ItemDelegate {
                                    id: languageRow
                                    objectName: "language" + index
                                    width: languageBox.width - 4
                                    height: 24
                                    hoverEnabled: true
                                    padding: 0
                                    contentItem: Text {
                                        leftPadding: 8
                                        text: modelData
                                        color: languageRow.hovered ? UiStyle.layer2 : UiStyle.layer9
                                        font.family: UiStyle.openSansFont
                                        font.pixelSize: UiStyle.mediumTextFont
                                        verticalAlignment: Text.AlignVCenter
                                        elide: Text.ElideRight
                                    }
                                    background: Rectangle { color: languageRow.hovered ? UiStyle.layer9 : UiStyle.layer6 }
                                }
                                popup: Popup {
                                    objectName: "languageList"
                                    y: languageBox.height + 6
                                    width: languageBox.width
                                    implicitHeight: Math.min(contentItem.implicitHeight + 4, 24 * 6 + 4)
                                    padding: 2
                                    contentItem: ListView {
                                        objectName: "languageListView"
                                        clip: true
                                        implicitHeight: contentHeight
                                        model: languageBox.popup.visible ? languageBox.delegateModel : null
                                        currentIndex: languageBox.highlightedIndex
                                        boundsBehavior: Flickable.StopAtBounds
                                        ScrollIndicator.vertical: ScrollIndicator {}
                                    }
                                    background: Rectangle {
                                        color: UiStyle.layer6
                                        radius: UiStyle.radius
                                    }
                                }
                            }
                        }
                        Item {
                            width: parent.width
                            height: 24
                            RowLabel {
                                anchors.left: parent.left
                                anchors.right: startupSwitch.left
                                anchors.verticalCenter: parent.verticalCenter
                                text: qsTr("Load on Windows Startup")
                            }
                            AppSwitcher {
                                id: startupSwitch
                                objectName: "startupSwitch"
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                checked: appSettings.isStartupWithWindows
                                onToggled: {
                                    appSettings.registerStartup(checked)
                                    // The switch shows what the task store holds, also when that failed.
                                    checked = Qt.binding(function () { return appSettings.isStartupWithWindows })
                                }
                            }
                        }
                    }
                }

                AppPanel {
                    objectName: "softwarePanel"
                    width: (parent.width - parent.spacing) / 2
                    height: 179
                    PanelTitle { text: qsTr("Software Updates") }
                    Column {
                        anchors.fill: parent
                        anchors.topMargin: 40
                        anchors.leftMargin: 32
                        anchors.rightMargin: 32
                        spacing: 8
                        Repeater {
                            model: [
                                { name: "currentVersion", label: qsTr("Current Version") },
                                { name: "updateVersion", label: qsTr("Update Version") },
                                { name: "lastChecked", label: qsTr("Last Checked") }
                            ]
                            Item {
                                width: parent.width
                                height: 16
                                RowLabel {
                                    anchors.left: parent.left
                                    anchors.right: value.left
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: modelData.label
                                }
                                RowValue {
                                    id: value
                                    objectName: modelData.name
                                    anchors.right: parent.right
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: modelData.name === "currentVersion" ? appSettings.swVersion
                                        // No date until a check has answered.
                                        : modelData.name === "lastChecked"
                                          ? (appSettings.swVersionLastCheck !== "" ? appSettings.swVersionLastCheck
                                                                                    : qsTr("Never"))
                                        : !screen.software ? qsTr("Latest Version")
                                        // A check that found no catalogue cannot tell.
                                        : screen.software.checkFailed ? qsTr("Check failed")
                                        : screen.software.model && !screen.software.model.isUpToDate
                                          ? screen.software.model.newVersion : qsTr("Latest Version")
                                }
                            }
                        }
                    }
                    TextButton {
                        objectName: "checkUpdateButton"
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        anchors.rightMargin: 16
                        anchors.bottomMargin: 16
                        width: implicitContentWidth + 30
                        text: qsTr("Check for Update")
                        onClicked: {
                            if (screen.software)
                                screen.software.checkForUpdate()
                            appPopup.source = "qrc:/ui/Delegates/SwUpdateDelegate.qml"
                            appPopup.open()
                            drivesController.clickedEvent("Check for Software Update", "Software Update Popup")
                        }
                    }
                }
            }

            Row {
                width: parent.width
                spacing: 8

                AppPanel {
                    objectName: "thresholdPanel"
                    width: (parent.width - parent.spacing) / 2
                    height: 179
                    PanelTitle { text: qsTr("Threshold") }
                    AppIcon {
                        objectName: "resetThresholds"
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.rightMargin: 16
                        anchors.topMargin: 12
                        iconSize: 14
                        iconSource: "qrc:/ui/asset/reset.svg"
                        hoverColor: UiStyle.layer9
                        toolTipString: qsTr("Reset threshold to default")
                        onClicked: screen.resetThresholds()
                    }
                    Column {
                        anchors.fill: parent
                        anchors.topMargin: 40
                        anchors.leftMargin: 32
                        anchors.rightMargin: 32
                        spacing: 8
                        Item {
                            width: parent.width
                            height: 24
                            TextWithIcon {
                                anchors.left: parent.left
                                anchors.verticalCenter: parent.verticalCenter
                                width: Math.min(contentTextWidth, parent.width - usedSpaceBox.width - 8)
                                textString: qsTr("Used Space") + " (%)"
                                toolTipString: qsTr("Drive used space threshold to indicate alert (red color).")
                            }
                            ThresholdBox {
                                id: usedSpaceBox
                                anchors.right: parent.right
                                inputName: "usedSpaceInput"
                            }
                        }
                        Item {
                            width: parent.width
                            height: 24
                            TextWithIcon {
                                anchors.left: parent.left
                                anchors.verticalCenter: parent.verticalCenter
                                width: Math.min(contentTextWidth, parent.width - driveHealthBox.width - 8)
                                textString: qsTr("Drive Health") + " (%)"
                                toolTipString: qsTr("Drive health threshold to indicate warning (red color).")
                            }
                            ThresholdBox {
                                id: driveHealthBox
                                anchors.right: parent.right
                                inputName: "driveHealthInput"
                            }
                        }
                        Item {
                            width: parent.width
                            height: 24
                            TextWithIcon {
                                anchors.left: parent.left
                                anchors.verticalCenter: parent.verticalCenter
                                width: Math.min(contentTextWidth, parent.width - temperatureBox.width - 8)
                                textString: qsTr("Temperature") + " (\u00B0C)"
                                toolTipString: qsTr("Drive temperature threshold to indicate warning (red color).")
                            }
                            ThresholdBox {
                                id: temperatureBox
                                anchors.right: parent.right
                                inputName: "temperatureInput"
                            }
                        }
                    }
                    DefaultTextButton {
                        id: applyButton
                        objectName: "applyButton"
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        anchors.rightMargin: 16
                        anchors.bottomMargin: 16
                        text: qsTr("Apply")
                        onClicked: screen.applyThresholds()
                    }
                }

                AppPanel {
                    objectName: "privacyPanel"
                    width: (parent.width - parent.spacing) / 2
                    height: 179
                    PanelTitle { text: qsTr("Privacy") }
                    GridLayout {
                        id: privacyGrid
                        anchors.fill: parent
                        anchors.topMargin: 40
                        anchors.leftMargin: 32
                        anchors.rightMargin: 16
                        anchors.bottomMargin: 16
                        columns: 2
                        rowSpacing: 8
                        columnSpacing: 8
                        // The three buttons share the width of the widest label, at most a third of the grid.
                        readonly property real buttonWidth: Math.min(
                            Math.max(policyButton.implicitContentWidth, termsButton.implicitContentWidth,
                                     eulaButton.implicitContentWidth) + 30, width / 3)

                        RowLabel { Layout.fillWidth: true; text: qsTr("Privacy Policy") }
                        TextButton {
                            id: policyButton
                            objectName: "viewPolicyButton"
                            Layout.preferredWidth: privacyGrid.buttonWidth
                            text: qsTr("View Policy")
                            onClicked: Qt.openUrlExternally(screen.webPage("privacy-policy"))
                        }
                        RowLabel { Layout.fillWidth: true; text: qsTr("Terms of Service") }
                        TextButton {
                            id: termsButton
                            objectName: "viewTermsButton"
                            Layout.preferredWidth: privacyGrid.buttonWidth
                            text: qsTr("View Terms")
                            onClicked: Qt.openUrlExternally(screen.webPage("terms-of-sale"))
                        }
                        RowLabel { Layout.fillWidth: true; text: qsTr("EULA") }
                        TextButton {
                            id: eulaButton
                            objectName: "viewEulaButton"
                            Layout.preferredWidth: privacyGrid.buttonWidth
                            text: qsTr("View EULA")
                            onClicked: {
                                appSettings.readEULA()
                                eulaPopup.open()
                            }
                        }
                        TextWithIcon {
                            Layout.fillWidth: true
                            Layout.maximumWidth: contentTextWidth
                            textString: qsTr("Use data to improve Velmora SSD QuillStone")
                            toolTipString: qsTr("Improve Velmora SSD QuillStone and provide a better experience for you by sharing usage data")
                        }
                        AppSwitcher {
                            objectName: "dataSharingSwitch"
                            Layout.alignment: Qt.AlignRight
                            checked: appSettings.isDataSharingEnabled
                            onToggled: {
                                appSettings.setDataSharingEnabled(checked)
                                checked = Qt.binding(function () { return appSettings.isDataSharingEnabled })
                            }
                        }
                    }
                }
            }
        }
    }

    AppPopupWithScrollView {
        id: eulaPopup
        objectName: "eulaPopup"
        parent: Overlay.overlay
        title: qsTr("EULA")
        contentStr: appSettings.eula
    }

    // The fields start from the stored values; the used-space and drive-health fields take at most
    // 100, and a used-space field left empty shows its stored value again.
    Component.onCompleted: {
        usedSpaceBox.input.text = appSettings.usedSpaceThreshold
        driveHealthBox.input.text = appSettings.driveHealthThreshold
        temperatureBox.input.text = appSettings.temperatureThreshold
    }
    readonly property var usedSpace: usedSpaceBox.input
    readonly property var driveHealth: driveHealthBox.input
    readonly property var temperature: temperatureBox.input
    Connections {
        target: usedSpaceBox.input
        function onTextChanged() { screen.capAtHundred(usedSpaceBox.input) }
        function onAccepted() {
            screen.capAtHundred(usedSpaceBox.input)
            if (usedSpaceBox.input.text === "")
                usedSpaceBox.input.text = appSettings.usedSpaceThreshold
        }
    }
    Connections {
        target: driveHealthBox.input
        function onTextChanged() { screen.capAtHundred(driveHealthBox.input) }
        function onAccepted() { screen.capAtHundred(driveHealthBox.input) }
    }
    function capAtHundred(field) {
        if (field.text !== "" && parseInt(field.text) > 100)
            field.text = "100"
    }
}
