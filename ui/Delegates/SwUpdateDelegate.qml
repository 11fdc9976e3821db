import QtQuick 2.15
import QtQml.StateMachine 1.15 as DSM
import "../Components"
import "../Style"

// The software update: the offer, the download and the start of the installer.
PopupContentLayout {
    id: root
    objectName: "swUpdateDialog"
    property var controller: softwareController
    property var model: controller ? controller.model : null
    property bool downloaded: false
    property bool downloading: false
    property bool versionShown: true
    property bool barShown: true
    property string barTitle
    property real barOverride: -1
    property string message: qsTr("A software update is available. Download?")
    property bool messageShown: true
    property bool messageLeft: !!model
    property int messageFont: UiStyle.mediumTextFont
    property int messageTop: 0
    property string confirmText: qsTr("Download")
    property bool confirmShown: true
    property bool confirmEnabled: true
    property bool cancelShown: true
    // Read at each use: the connection state has no change signal.
    function isOnline() {
        return typeof firmwareController !== "undefined" && !!firmwareController && firmwareController.internetAvailable
    }
    readonly property string networkError: qsTr("A network error has occurred.\n\nPlease check your connection and try again.")
    signal next

    title: qsTr("Software Update")

    function closingLayout(text) {
        barShown = false
        cancelShown = false
        confirmShown = false
        messageShown = true
        message = text
        if (!isOnline()) {
            versionShown = false
            messageLeft = true
            messageFont = UiStyle.largeTextFont
            messageTop = 80
        } else {
            versionShown = true
            messageLeft = false
            messageFont = UiStyle.mediumTextFont
            messageTop = 20
        }
    }

    Connections {
        target: root.model
        ignoreUnknownSignals: true
        function onFinished(success) {
            if (success) {
                root.confirmEnabled = true
                root.confirmText = qsTr("Install")
                root.barTitle = qsTr("Download completed.")
                root.downloaded = true
            } else {
                root.closingLayout(root.networkError)
            }
        }
    }
    Connections {
        target: appPopup
        function onAboutToHide() {
            machine.running = false
        }
    }

    // What the last check found; while a check runs (the settings screen starts one as it opens
    // the dialog) the dialog waits for it rather than show what an earlier one found.
    function showCheck() {
        if (root.controller && root.controller.checking) {
            root.closingLayout(qsTr("Checking for a software update..."))
        } else if (root.isOnline() && root.model && !root.model.isUpToDate) {
            root.model.reset()
            root.versionShown = true
            root.barShown = true
            root.barTitle = ""
            root.cancelShown = true
            root.message = qsTr("A software update is available. Download?")
            root.messageLeft = true
            root.messageFont = UiStyle.mediumTextFont
            root.messageTop = 0
            root.confirmText = qsTr("Download")
            root.confirmShown = true
            root.confirmEnabled = true
        } else {
            // A check that found no catalogue cannot say the software is up to date.
            root.closingLayout(!root.controller || !root.controller.internetAvailable ? root.networkError
                               : root.controller.checkFailed
                               ? qsTr("The check for a software update failed. Please try again later.")
                               : qsTr("The software is up to date"))
        }
    }
    Connections {
        target: root.controller
        ignoreUnknownSignals: true
        function onCheckSwUpdateFinished() {
            if (downloadState.active && !root.downloading)
                root.showCheck()
        }
    }

    DSM.StateMachine {
        id: machine
        running: false
        initialState: root.downloaded ? installState : downloadState
        DSM.State {
            id: downloadState
            DSM.SignalTransition { targetState: installState; signal: root.next }
            onEntered: root.showCheck()
        }
        DSM.State {
            id: installState
            onEntered: if (root.downloaded) root.barOverride = 1
        }
    }
    Component.onCompleted: {
        machine.running = true
        fitPopup()
    }

    // The state machine moves on a queued transition: what leaving the download state shows is
    // set here, before a download that fails at once can report.
    function confirm() {
        if (!downloading) {
            downloading = true
            confirmEnabled = false
            confirmText = qsTr("Downloading")
            barTitle = qsTr("Downloading") + "..."
            messageShown = false
            controller.downloadPackage()
            next()
        } else if (downloaded) {
            controller.installPackage()
        }
    }

    // The popup's own size holds the offer; a message at the large font below the versions needs
    // more room. The dialog takes the height its content and buttons need, so that no text runs
    // under a button or out of the dialog.
    readonly property real neededHeight: headerHeight + content.y + content.height
                                         + (buttons.height > 0 ? buttons.topGap + buttons.height : 0)
                                         + buttons.anchors.bottomMargin
    function fitPopup() {
        appPopup.height = Math.max(appPopup.defaultHeight, Math.ceil(neededHeight))
    }
    onNeededHeightChanged: fitPopup()

    Item {
        anchors.fill: parent
        Column {
            id: content
            x: 38
            y: 40
            width: parent.width - 76
            spacing: 6
            Column {
                objectName: "swVersionBlock"
                visible: root.versionShown
                width: parent.width
                Row {
                    spacing: 20
                    Text {
                        width: 100
                        text: qsTr("Current version")
                        color: UiStyle.layer9
                        font.family: UiStyle.openSansFont
                        font.pixelSize: UiStyle.mediumTextFont
                        font.weight: Font.DemiBold
                    }
                    Text {
                        objectName: "swCurrentVersion"
                        width: content.width - 120
                        wrapMode: Text.Wrap
                        text: appSettings.currentVersion
                        color: UiStyle.layer9
                        font.family: UiStyle.openSansFont
                        font.pixelSize: UiStyle.mediumTextFont
                    }
                }
                Row {
                    spacing: 20
                    topPadding: 8
                    Text {
                        width: 100
                        text: qsTr("Available version")
                        color: UiStyle.layer9
                        font.family: UiStyle.openSansFont
                        font.pixelSize: UiStyle.mediumTextFont
                        font.weight: Font.DemiBold
                    }
                    Text {
                        objectName: "swAvailableVersion"
                        width: content.width - 120
                        wrapMode: Text.Wrap
                        // Only a version a catalogue listed: while a check runs, and after one
                        // that found none, the available version is not known.
                        text: root.model && root.model.newVersion !== "" ? root.model.newVersion
                              : root.controller && (root.controller.checkFailed || root.controller.checking)
                                ? qsTr("Not known")
                              : appSettings.currentVersion
                        color: UiStyle.layer9
                        font.family: UiStyle.openSansFont
                        font.pixelSize: UiStyle.mediumTextFont
                    }
                }
            }
            AppProgressBar {
                objectName: "swProgress"
                visible: root.barShown
                width: parent.width
                height: 28
                isTextDisplay: true
                titleColor: UiStyle.layer9
                title: root.barTitle
                value: root.barOverride >= 0 ? root.barOverride
                       : root.model && root.model.progressModel ? root.model.progressModel.progress : 0
            }
            Text {
                objectName: "swMessage"
                visible: root.messageShown
                width: parent.width
                topPadding: root.messageTop
                text: root.message
                wrapMode: Text.WordWrap
                horizontalAlignment: root.messageLeft ? Text.AlignLeft : Text.AlignHCenter
                color: UiStyle.layer9
                font.family: UiStyle.openSansFont
                font.pixelSize: root.messageFont
            }
        }
        Row {
            id: buttons
            // The room between the content and the buttons when the dialog takes the height it needs.
            readonly property int topGap: 16
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.rightMargin: 38
            anchors.bottomMargin: 32
            spacing: 8
            DefaultTextButton {
                objectName: "swConfirm"
                visible: root.confirmShown
                enabled: root.confirmEnabled
                isOnPopup: true
                text: root.confirmText
                onClicked: root.confirm()
            }
            DefaultTextButton {
                objectName: "swOk"
                visible: !root.confirmShown
                isOnPopup: true
                text: qsTr("OK")
                onClicked: appPopup.close()
            }
            TextButton {
                objectName: "swCancel"
                visible: root.cancelShown
                width: 108
                height: 24
                text: qsTr("Cancel")
                onClicked: {
                    if (root.model)
                        root.model.stop()
                    appPopup.close()
                }
            }
        }
    }
}
