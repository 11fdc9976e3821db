import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Components"
import "../Style"

// The two TRIM schedules: Windows' own (on or off) and the program's (a frequency and a time).
PanelContainer {
    id: root
    title: qsTr("Schedule TRIM")
    property var controller: null
    // The time box's choice: the tumbler positions.
    property int hourPosition: 11
    property int minutePosition: 0
    property bool pm: false
    readonly property int hour24: root.toHour24(hourPosition + 1, pm)
    readonly property int minute: minutePosition * 5

    // 12 AM is 00, 12 PM is 12.
    function toHour24(hour, isPm) {
        return (hour === 12 ? 0 : hour) + (isPm ? 12 : 0)
    }
    function loadStoredSchedule() {
        if (!optimizeModel)
            return
        frequencyBox.currentIndex = optimizeModel.scheduleInterval
        var h = optimizeModel.scheduleHours
        root.hourPosition = h > 12 ? h - 13 : h === 0 ? 11 : h - 1
        root.minutePosition = Math.floor(optimizeModel.scheduleMinutes / 5)
        root.pm = h >= 12
    }
    function timeText() {
        var d = new Date(2000, 0, 1, root.hour24, root.minute)
        return d.toLocaleTimeString(Qt.locale(), Locale.ShortFormat)
    }

    Component.onCompleted: loadStoredSchedule()
    Connections {
        target: root.controller
        ignoreUnknownSignals: true
        function onToolSelectionChanged() {
            root.loadStoredSchedule()
        }
        function onHasScheduledTrimChanged(value) {
            windowsSwitch.checked = value
        }
    }

    Row {
        anchors.fill: parent
        anchors.topMargin: 36
        anchors.leftMargin: 8
        anchors.bottomMargin: 8
        anchors.rightMargin: 8
        spacing: 8

        AppPanel {
            width: 260
            height: parent.height
            Text {
                id: windowsTitle
                x: 16
                y: 8
                text: qsTr("Windows")
                color: UiStyle.layer9
                font.family: UiStyle.openSansFont
                font.pixelSize: UiStyle.largeTextFont
                font.weight: Font.DemiBold
            }
            AppIcon {
                objectName: "windowsTrimInfo"
                anchors.left: windowsTitle.right
                anchors.leftMargin: 6
                anchors.verticalCenter: windowsTitle.verticalCenter
                iconSize: 14
                iconSource: "qrc:/ui/asset/info.svg"
                normalColor: "white"
                hoverColor: "white"
                toolTipString: qsTr("Schedule Windows TRIM<br>- Toggle <span style='font-weight: 900;'>ON</span> : Windows TRIM schedule is enabled<br>- Toggle <span style='font-size:12px;'><b>OFF</b></span>: Windows TRIM schedule is disabled")
            }
            Column {
                x: 16
                y: 40
                spacing: 6
                Row {
                    spacing: 8
                    AppSwitcher {
                        id: windowsSwitch
                        objectName: "windowsTrimSwitch"
                        leftPadding: 16
                        checked: root.controller ? root.controller.hasWindowsScheduledTrim : false
                        onToggled: {
                            if (checked) {
                                root.controller.enableWindowsScheduledTrim(true)
                                return
                            }
                            // Off only after the user confirms.
                            checked = true
                            appPopup.source = "qrc:/ui/Delegates/DisableWindowsTrimPopup.qml"
                            appPopup.open()
                        }
                    }
                    NormalText {
                        text: qsTr("Enable TRIM")
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
                Row {
                    NormalText { text: qsTr("Frequency: ") }
                    Text {
                        objectName: "windowsTrimFrequency"
                        readonly property bool on: root.controller ? root.controller.hasWindowsScheduledTrim : false
                        text: on ? root.controller.trimFrequency : "-"
                        color: on ? UiStyle.greenTextColor : UiStyle.downplayTextColor
                        font.family: UiStyle.openSansFont
                        font.pixelSize: UiStyle.mediumTextFont
                    }
                }
            }
        }

        AppPanel {
            width: parent.width - 268
            height: parent.height
            Text {
                id: programTitle
                x: 8
                y: 8
                text: qsTr("SSD Quillstone")
                color: UiStyle.layer9
                font.family: UiStyle.openSansFont
                font.pixelSize: UiStyle.largeTextFont
                font.weight: Font.DemiBold
            }
            AppIcon {
                anchors.left: programTitle.right
                anchors.leftMargin: 6
                anchors.verticalCenter: programTitle.verticalCenter
                iconSize: 14
                iconSource: "qrc:/ui/asset/info.svg"
                normalColor: "white"
                hoverColor: "white"
                toolTipString: qsTr("Schedule SSD Quillstone TRIM. This is separate from Windows TIRM schedule<br>Set individual TRIM schedule with specific time.")
            }
            Column {
                anchors.fill: parent
                anchors.topMargin: 40
                anchors.bottomMargin: 24
                anchors.leftMargin: 16
                anchors.rightMargin: 8
                spacing: 6
                Row {
                    spacing: 16
                    NormalText {
                        text: qsTr("Schedule TRIM")
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    ComboBox {
                        id: frequencyBox
                        objectName: "trimFrequencyBox"
                        width: 144
                        height: 24
                        model: [qsTr("Daily"), qsTr("Every Monday"), qsTr("Every Tuesday"), qsTr("Every Wednesday"),
                                qsTr("Every Thursday"), qsTr("Every Friday"), qsTr("Every Saturday"), qsTr("Every Sunday")]
                        background: Rectangle {
                            color: UiStyle.layer6
                            border.color: UiStyle.borderColor
                            radius: UiStyle.radius
                        }
                        contentItem: Text {
                            leftPadding: 8
                            text: frequencyBox.displayText
                            color: UiStyle.layer9
                            font.family: UiStyle.openSansFont
                            font.pixelSize: UiStyle.mediumTextFont
                            verticalAlignment: Text.AlignVCenter
                        }
                        indicator: Image {
                            x: frequencyBox.width - width - 14
                            y: (frequencyBox.height - height) / 2
                            width: 10
                            height: 6
                            source: "qrc:/ui/asset/chevron_down.svg"
                        }
                        delegate: ItemDelegate {
                            objectName: "trimFrequency" + index
                            width: frequencyBox.width
                            height: 24
                            contentItem: Text {
                                leftPadding: 8
                                text: modelData
                                color: UiStyle.layer1
                                font.family: UiStyle.openSansFont
                                font.pixelSize: UiStyle.mediumTextFont
                                verticalAlignment: Text.AlignVCenter
                            }
                            background: Rectangle { color: parent.hovered ? UiStyle.layer8 : UiStyle.layer9 }
                        }
                        popup.y: height + 2
                        popup.background: Rectangle { color: "white"; radius: UiStyle.radius }
                    }
                    NormalText {
                        text: qsTr("at")
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    ComboBox {
                        id: timeBox
                        objectName: "trimTimeBox"
                        width: 144
                        height: 24
                        displayText: root.timeText()
                        background: Rectangle {
                            color: UiStyle.layer6
                            border.color: UiStyle.borderColor
                            radius: UiStyle.radius
                        }
                        contentItem: Text {
                            objectName: "trimTimeText"
                            leftPadding: 8
                            text: timeBox.displayText
                            color: UiStyle.layer9
                            font.family: UiStyle.openSansFont
                            font.pixelSize: UiStyle.mediumTextFont
                            verticalAlignment: Text.AlignVCenter
                        }
                        indicator: Image {
                            x: timeBox.width - width - 10
                            y: (timeBox.height - height) / 2
                            width: 14
                            height: 14
                            source: "qrc:/ui/asset/clock.svg"
                        }
                        popup: Popup {
                            objectName: "trimTimePicker"
                            y: timeBox.height + 2
                            width: 144
                            height: 160
                            background: Rectangle { color: "white"; radius: UiStyle.radius }
                            contentItem: Row {
                                spacing: 4
                                Repeater {
                                    model: [
                                        { name: "Hours", count: 12 },
                                        { name: "Minutes", count: 12 },
                                        { name: "AmPm", count: 2 }
                                    ]
                                    Column {
                                        id: column
                                        readonly property int position: index === 0 ? root.hourPosition
                                                                        : index === 1 ? root.minutePosition
                                                                        : (root.pm ? 1 : 0)
                                        function step(by) {
                                            var n = (position + by + modelData.count) % modelData.count
                                            if (index === 0) root.hourPosition = n
                                            else if (index === 1) root.minutePosition = n
                                            else root.pm = n === 1
                                        }
                                        LightBGAppIcon {
                                            objectName: "timeUp" + modelData.name
                                            width: 40
                                            height: 20
                                            iconSize: 10
                                            iconSource: "qrc:/ui/asset/chevron_up.svg"
                                            onClicked: column.step(-1)
                                        }
                                        Tumbler {
                                            objectName: "tumbler" + modelData.name
                                            width: 40
                                            height: 100
                                            visibleItemCount: 3
                                            model: index === 0 ? 12 : index === 1 ? 12 : 2
                                            currentIndex: column.position
                                            onMovingChanged: if (!moving) column.step(currentIndex - column.position)
                                            delegate: Text {
                                                text: column.label(index)
                                                horizontalAlignment: Text.AlignHCenter
                                                verticalAlignment: Text.AlignVCenter
                                                color: Tumbler.displacement === 0 ? UiStyle.layer1 : UiStyle.layer8
                                                font.bold: Tumbler.displacement === 0
                                                font.family: UiStyle.openSansFont
                                                font.pixelSize: UiStyle.mediumTextFont
                                            }
                                        }
                                        LightBGAppIcon {
                                            objectName: "timeDown" + modelData.name
                                            width: 40
                                            height: 20
                                            iconSize: 10
                                            iconSource: "qrc:/ui/asset/chevron_down.svg"
                                            onClicked: column.step(1)
                                        }
                                        function label(i) {
                                            if (index === 0) return String(i + 1)
                                            if (index === 1) return (i * 5 < 10 ? "0" : "") + (i * 5)
                                            return i === 0 ? "AM" : "PM"
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
                Item {
                    width: parent.width
                    height: 24
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        NormalText { text: qsTr("Status: ") }
                        Text {
                            objectName: "programTrimStatus"
                            readonly property bool on: root.controller ? root.controller.isEnableQuillstoneTrim : false
                            text: on ? qsTr("On") : qsTr("Off")
                            color: on ? UiStyle.greenTextColor : UiStyle.downplayTextColor
                            font.family: UiStyle.openSansFont
                            font.pixelSize: UiStyle.mediumTextFont
                        }
                    }
                    TextButton {
                        objectName: "scheduleButton"
                        anchors.right: parent.right
                        anchors.rightMargin: 8
                        text: qsTr("Schedule")
                        onClicked: {
                            appPopup.source = "qrc:/ui/Delegates/OptimizeScheduleTable.qml"
                            appPopup.open()
                            drivesController.setExtraParamScheduleOptimize(frequencyBox.currentIndex, root.hour24,
                                                                           root.minute)
                            drivesController.clickedEvent("Schedule")
                        }
                    }
                }
            }
        }
    }
}
