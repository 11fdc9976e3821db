import QtQuick 2.15
import QtQml.StateMachine 1.15 as DSM
import "../Components"
import "../Style"
import "../Components/DiskName.js" as DiskName

// The firmware update of the selected drive: offer, download, install advice, installation and
// its result. Each press of the confirm button runs its action and moves to the next state.
PopupContentLayout {
    id: root
    objectName: "firmwareUpdateDialog"
    property var controller: firmwareController
    property var model: controller ? controller.model : null
    // Fixed when the dialog opens.
    property bool updateFound: false
    // The next confirm only closes the dialog.
    property bool closeOnConfirm: false
    property bool versionShown: true
    property bool imageShown: false
    property bool barShown: false
    property string barTitle
    // -1: the package's progress; otherwise a value of the dialog's own.
    property real barOverride: -1
    property string message
    // After a successful update: the drive's version on the screens is the one the program read
    // when it started.
    property bool restartNoteShown: false
    property color messageColor: UiStyle.layer9
    property int messageFont: UiStyle.mediumTextFont
    // The step the confirm button last moved to; the machine enters it once its queued
    // transition runs, and a result that arrives before that waits in pendingResult.
    property string phase: "initial"
    property var pendingResult: null
    property bool openedInstalled: false
    property string confirmText
    property bool confirmShown: false
    property string cancelText: qsTr("Cancel")
    property bool cancelShown: true
    // Read at each use: the connection state has no change signal.
    function isOnline() {
        return !!controller && controller.internetAvailable
    }
    readonly property string networkError: qsTr("A network error has occurred.\n\nPlease check your connection and try again.")
    readonly property string applyText: model && model.isUSB
        ? qsTr("Please eject and un-plug the device and then plug it back on to complete the  firmware update.")
        : qsTr("Please shut down the computer and then turn it back on to complete the SSD firmware update.")
    signal next

    title: qsTr("Firmware Update")

    Connections {
        target: root.controller
        ignoreUnknownSignals: true
        function onModelChanged() {
            root.model = root.controller.model
        }
    }
    Connections {
        target: root.model
        ignoreUnknownSignals: true
        function onFinished(success) {
            if (root.phase === "download") {
                if (downloadState.active)
                    root.downloadFinished(success)
                else
                    root.pendingResult = success
            } else if (root.phase === "install") {
                if (installState.active)
                    root.installFinished(success)
                else
                    root.pendingResult = success
            }
        }
    }
    Connections {
        target: appPopup
        function onAboutToHide() {
            root.confirmShown = false
            if (root.phase === "download" && root.controller)
                root.controller.stopDownloadPackage()
            machine.running = false
            root.barOverride = 0
        }
    }

    function downloadFinished(success) {
        if (success) {
            versionShown = false
            messageFont = UiStyle.largeTextFont
            message = qsTr("It is strongly recommended that you completely back up your drive before performing a Firmware update.\n\nOnce started, the Firmware update process cannot be paused or cancelled.\n\nIf the update process is interrupted, your drive and/or data may be corrupted.")
            confirmShown = true
            cancelShown = !(model && model.isUSB)
        } else {
            // A package that did not arrive whole is never installed: OK only closes.
            closeOnConfirm = true
            versionShown = false
            barShown = false
            message = networkError
            confirmText = qsTr("OK")
            confirmShown = true
            cancelShown = false
        }
    }
    function installFinished(success) {
        imageShown = false
        messageColor = UiStyle.layer9
        messageFont = UiStyle.mediumTextFont
        message = success ? applyText : qsTr("Unable to complete firmware update. Please try again later.")
        restartNoteShown = success
        barTitle = success ? qsTr("Complete.") : qsTr("Fail.")
        barOverride = success ? 1 : 0
        showCloseBtn = true
        confirmShown = true
        cancelShown = success ? !(model && model.isUSB) : true
        if (!success && !isOnline()) {
            // Nothing to shut down for: the button says what it does.
            closeOnConfirm = true
            confirmText = qsTr("OK")
        }
    }
    function takePending(handler) {
        if (pendingResult === null)
            return
        const result = pendingResult
        pendingResult = null
        handler(result)
    }
    function confirm() {
        if (closeOnConfirm) {
            appPopup.close()
            return
        }
        if (phase === "initial") {
            phase = "download"
            if (controller)
                controller.downloadPackage()
            next()
        } else if (phase === "download") {
            phase = "install"
            if (!controller || !controller.installPackage()) {
                appPopup.close()
                return
            }
            next()
        } else if (phase === "install") {
            const usb = model && model.isUSB
            appPopup.close()
            if (!usb)
                drivesController.shutdownWindow()
        }
    }

    DSM.StateMachine {
        id: machine
        running: false
        initialState: initialState

        DSM.State {
            id: initialState
            DSM.SignalTransition { targetState: downloadState; signal: root.next }
            onEntered: {
                if (root.isOnline()) {
                    root.imageShown = false
                    root.versionShown = true
                    if (root.updateFound && !root.model.isUASP) {
                        root.message = qsTr("There is an available firmware update. Download?")
                        root.barShown = true
                        root.confirmText = qsTr("Download")
                        root.confirmShown = true
                        root.cancelText = qsTr("Cancel")
                    } else {
                        root.message = root.model && root.model.isUASP && !root.model.isQRZorKLu
                            ? qsTr("This function is not available for M.2 drives connected via USB. Please connect directly to an M.2 or PCIe-mode connection to enable this function.")
                            : qsTr("The firmware is up to date.")
                        root.confirmShown = false
                        root.cancelText = qsTr("OK")
                    }
                    root.barTitle = ""
                } else {
                    root.versionShown = false
                    root.imageShown = false
                    root.barShown = false
                    root.message = root.networkError
                    root.messageFont = UiStyle.largeTextFont
                    root.confirmText = qsTr("OK")
                    root.confirmShown = true
                    root.cancelShown = false
                    root.closeOnConfirm = true
                }
            }
            onExited: {
                root.confirmShown = false
                root.message = ""
                root.barTitle = qsTr("Downloading") + "..."
            }
        }
        DSM.State {
            id: downloadState
            DSM.SignalTransition { targetState: installState; signal: root.next }
            onEntered: {
                root.confirmText = qsTr("Install")
                root.takePending(root.downloadFinished)
            }
            onExited: {
                root.message = ""
                root.messageFont = UiStyle.mediumTextFont
            }
        }
        DSM.State {
            id: installState
            DSM.SignalTransition { targetState: finalState; signal: root.next }
            onEntered: {
                const usb = root.model && root.model.isUSB
                root.confirmText = usb ? qsTr("Ok") : qsTr("Shutdown")
                root.cancelText = qsTr("Not now")
                root.versionShown = true
                if (root.openedInstalled) {
                    root.confirmShown = true
                    root.message = root.applyText
                    root.restartNoteShown = true
                    root.barShown = false
                } else {
                    root.message = qsTr("Please do not power down your system or interrupt the update process.\nYour drive and/or data may be corrupted in case of interruption.")
                    root.messageColor = UiStyle.accent1
                    root.messageFont = UiStyle.titleTextPopupFont
                    root.imageShown = true
                    root.confirmShown = false
                    root.cancelShown = false
                    root.barTitle = qsTr("Installing") + "..."
                    root.barShown = true
                    root.showCloseBtn = false
                    root.takePending(root.installFinished)
                }
            }
        }
        DSM.FinalState { id: finalState }
    }

    Component.onCompleted: {
        if (model && model.isInstalled) {
            openedInstalled = true
            phase = "install"
            machine.initialState = installState
        } else {
            updateFound = !!model && model.newVersionFW !== ""
            machine.initialState = initialState
        }
        machine.running = true
        fitPopup()
    }

    // The popup's own size holds few of the steps: the disk's name, the advice, the warning while
    // the update runs and the instruction after it need more room. The dialog takes the height its
    // content and buttons need, so that no text runs under a button or out of the dialog.
    readonly property real neededHeight: headerHeight + content.y + content.height
                                         + (buttons.height > 0 ? buttons.topGap + buttons.height : 0)
                                         + buttons.anchors.bottomMargin
    function fitPopup() {
        appPopup.height = Math.max(appPopup.defaultHeight, Math.ceil(neededHeight))
    }
    onNeededHeightChanged: fitPopup()

    Item {
        id: frame
        anchors.fill: parent
        Column {
            id: content
            x: 38
            y: 40
            width: parent.width - 76
            Column {
                objectName: "fwVersionBlock"
                visible: root.versionShown
                width: parent.width
                // The drive updated, by its disk as the other tools' confirmations name it: two
                // drives may be of one model.
                Row {
                    spacing: 20
                    topPadding: 8
                    Text {
                        width: 100
                        text: qsTr("Disk")
                        color: UiStyle.layer9
                        font.family: UiStyle.openSansFont
                        font.pixelSize: UiStyle.mediumTextFont
                        font.weight: Font.DemiBold
                    }
                    Text {
                        objectName: "fwDisk"
                        width: content.width - 120
                        text: DiskName.label(root.model)
                        wrapMode: Text.Wrap
                        color: UiStyle.layer9
                        font.family: UiStyle.openSansFont
                        font.pixelSize: UiStyle.mediumTextFont
                    }
                }
                Row {
                    spacing: 20
                    topPadding: 12
                    Text {
                        width: 100
                        text: qsTr("Current version")
                        color: UiStyle.layer9
                        font.family: UiStyle.openSansFont
                        font.pixelSize: UiStyle.mediumTextFont
                        font.weight: Font.DemiBold
                    }
                    Text {
                        objectName: "fwCurrentVersion"
                        width: content.width - 120
                        text: root.model ? root.model.versionFW : ""
                        wrapMode: Text.Wrap
                        color: UiStyle.layer9
                        font.family: UiStyle.openSansFont
                        font.pixelSize: UiStyle.mediumTextFont
                    }
                }
                Row {
                    spacing: 20
                    topPadding: 12
                    Text {
                        width: 100
                        text: qsTr("Available version")
                        color: UiStyle.layer9
                        font.family: UiStyle.openSansFont
                        font.pixelSize: UiStyle.mediumTextFont
                        font.weight: Font.DemiBold
                    }
                    Text {
                        objectName: "fwAvailableVersion"
                        width: content.width - 120
                        text: !root.model ? qsTr("Up to date") : root.updateFound ? root.model.newVersionFW : root.model.versionFW
                        wrapMode: Text.Wrap
                        color: UiStyle.layer9
                        font.family: UiStyle.openSansFont
                        font.pixelSize: UiStyle.mediumTextFont
                    }
                }
                Item {
                    width: parent.width
                    height: bar.visible ? 40 : 0
                    AppProgressBar {
                        id: bar
                        objectName: "fwProgress"
                        y: 12
                        width: parent.width
                        height: 28
                        visible: root.barShown && root.updateFound
                        isTextDisplay: true
                        titleColor: UiStyle.layer9
                        title: root.barTitle
                        value: root.barOverride >= 0 ? root.barOverride
                               : root.model && root.model.progressModel ? root.model.progressModel.progress : 0
                    }
                }
            }
            Row {
                spacing: 16
                topPadding: 12
                width: parent.width
                Image {
                    objectName: "fwWarningImage"
                    visible: root.imageShown
                    width: 24
                    height: 24
                    sourceSize: Qt.size(24, 24)
                    source: "qrc:/ui/asset/exclaim.svg"
                }
                Text {
                    objectName: "fwMessage"
                    width: parent.width - (root.imageShown ? 40 : 0)
                    height: Math.max(48, implicitHeight)
                    text: root.message
                    wrapMode: Text.WordWrap
                    horizontalAlignment: root.model && root.model.newVersionFW !== "" ? Text.AlignLeft : Text.AlignHCenter
                    color: root.messageColor
                    font.family: UiStyle.openSansFont
                    font.pixelSize: root.messageFont
                }
            }
            Text {
                objectName: "fwRestartNote"
                visible: root.restartNoteShown
                width: parent.width
                topPadding: 4
                text: qsTr("The new firmware version shows once the program starts again.")
                wrapMode: Text.WordWrap
                color: UiStyle.layer8
                font.family: UiStyle.openSansFont
                font.pixelSize: UiStyle.mediumTextFont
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
                objectName: "fwConfirm"
                visible: root.confirmShown
                isOnPopup: true
                text: root.confirmText
                onClicked: root.confirm()
            }
            TextButton {
                objectName: "fwCancel"
                visible: root.cancelShown
                width: 108
                height: 24
                text: root.cancelText
                onClicked: appPopup.close()
            }
        }
    }
}
