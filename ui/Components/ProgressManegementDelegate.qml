import QtQuick 2.15
import QtQuick.Layouts 1.15
import QtQuick.Controls 2.15
import "../Style"

// The start/stop strip of a long tool: progress, elapsed time and estimate, result, and the
// Start and Stop buttons. With lockScreenWhileRunning the screen stays locked while it runs.
Item {
    id: root
    property var controller: null
    property var model: null
    property bool isAllowStart: true
    property bool lockScreenWhileRunning: false
    signal cancelClicked
    signal startedClicked

    readonly property bool running: model ? model.isRunning : false

    function twoDigits(n) {
        return (n < 10 ? "0" : "") + n
    }
    function elapsedText(seconds) {
        var s = Math.max(0, Math.floor(seconds))
        return twoDigits(Math.floor(s / 60)) + ":" + twoDigits(s % 60)
    }

    implicitHeight: 68

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        AppProgressBar {
            objectName: "toolProgress"
            Layout.fillWidth: true
            value: root.model ? root.model.progress : 0
            isTextDisplay: true
            description: qsTr("ELAPSED TIME") + ": " + root.elapsedText(root.model ? root.model.elapsedTime : 0)
                         + "  " + qsTr("ETC") + ": " + (root.model ? root.model.minutesETA : 0) + " " + qsTr("Minute(s)")
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 16

            ProgressStatus {
                objectName: "toolStatus"
                Layout.preferredWidth: 500
                readonly property bool hasResult: !!root.model && !!root.model.resultMessage
                visible: !!root.model && (hasResult || !!root.model.info)
                resultMessage: !root.model ? "" : hasResult ? root.model.resultMessage : root.model.info
                isInfo: !hasResult
                isSuccessful: !!root.model && root.model.isSuccess
                isWarning: root.running
            }
            Item { Layout.fillWidth: true }

            Item {
                Layout.preferredWidth: 108
                Layout.preferredHeight: 24
                DefaultTextButton {
                    id: startButton
                    objectName: "startButton"
                    anchors.fill: parent
                    text: qsTr("Start")
                    visible: !root.running
                    enabled: root.isAllowStart
                    onClicked: {
                        if (root.model) {
                            root.startedClicked()
                            drivesController.clickedEvent("Start")
                        } else {
                            drivesController.pushNotification(qsTr("Please select destination disk"))
                        }
                    }
                    onVisibleChanged: {
                        if (visible && root.lockScreenWhileRunning && screenLocker.enabled) {
                            lockTip.close()
                            screenLocker.enabled = false
                        }
                    }
                }
                TextButton {
                    id: stopButton
                    objectName: "stopButton"
                    anchors.fill: parent
                    text: qsTr("Stop")
                    visible: root.running
                    enabled: !(root.model && root.model.isCanceling)
                    onClicked: {
                        root.cancelClicked()
                        drivesController.clickedEvent("Stop")
                    }
                    onVisibleChanged: {
                        if (visible && root.lockScreenWhileRunning) {
                            lockTip.open()
                            screenLocker.enabled = true
                        }
                    }
                    AnchorsToolTip {
                        id: lockTip
                        objectName: "lockToolTip"
                        tipPosition: Qt.RightEdge
                        text: qsTr("Screen is locked while Disk Clone process is running")
                        timeout: -1
                        delay: 0
                        height: 24
                        closePolicy: Popup.NoAutoClose
                    }
                }
            }
        }
    }
}
