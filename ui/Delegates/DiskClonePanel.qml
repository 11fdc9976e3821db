import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Components"
import "../Style"
import "../Components/SizeFormat.js" as Size
import "../Components/DiskName.js" as DiskName

// The clone of the selected (source) drive: the source and destination panels, the partitions to
// copy with their sizes, and the start and stop strip. While a clone runs the strip locks the rest
// of the program.
PanelContainer {
    id: root
    property var controller: null
    readonly property var source: controller ? controller.driveSelection : null
    readonly property var target: targetNow()
    readonly property bool hasTarget: !!target
    readonly property bool locked: screenLocker.enabled
    readonly property real total: totalNow()
    readonly property real targetCapacity: hasTarget ? target.capacity : 0
    readonly property bool makerCondition: makerNow()
    readonly property bool blocked: blockedNow()
    readonly property string noticeText: noticeNow()
    property bool allowStart: false

    title: qsTr("Disk Clone")
    // The screen gets its controller once it is loaded.
    onControllerChanged: destinationBox.currentIndex = controller ? controller.driveSelectionIndex : -1

    // Read from the controller at each call: the handlers below run on the same signals that
    // update the bindings, in no set order.
    function targetNow() {
        return controller ? controller.targetDriveSelection : null
    }
    function totalNow() {
        return controller ? controller.totalClonedVolume : 0
    }
    // The maker's clone is offered when either drive is one of the maker's drives.
    function makerNow() {
        const t = targetNow()
        const s = controller ? controller.driveSelection : null
        return !!t && ((!!s && s.isSupportDiskClone) || t.isSupportDiskClone)
    }
    function blockedNow() {
        const t = targetNow()
        return !t || t.isSystemDrive || !makerNow()
    }
    function noticeNow() {
        const t = targetNow()
        if (!t)
            return ""
        if (t.isSystemDrive)
            return qsTr("Notice: The destination disk must not be a system disk.")
        if (!makerNow())
            return qsTr("Notice: Function is only available when at least one Velmora drive is present on source or destination drive.")
        if (totalNow() > t.capacity)
            return qsTr("Notice: The total capacity of the selected source partitions are greater than destination disk capacity. Please change your selection to proceed.")
        return ""
    }
    function startCondition() {
        const t = targetNow()
        const sum = totalNow()
        return !!controller && controller.isAllowStartDiskclone && controller.automountEnable
            && controller.isEnableToRunFunction && sum !== 0 && !!t && !t.isSystemDrive && sum <= t.capacity
    }
    function updateAllowStart() {
        allowStart = startCondition()
    }
    function updateCapacityBar() {
        const t = targetNow()
        if (!t)
            return
        const track = capacityTrack.width
        const sum = totalNow()
        const shown = sum !== 0 ? sum : t.totalUsedSpace
        selectionBar.visible = sum !== 0
        capacityText.text = Size.text(shown) + " / " + Size.text(t.capacity)
        usageBar.width = t.capacity > 0 ? Math.min(track, shown * track / t.capacity) : 0
    }
    function recompute() {
        if (targetNow() && controller)
            controller.calculateTotalClonedVolume()
        updateCapacityBar()
        updateAllowStart()
    }

    Connections {
        target: root.controller
        ignoreUnknownSignals: true
        function onDriveSelectionChanged() {
            usageBar.width = 0
            root.allowStart = false
            advancedSwitch.checked = false
        }
        function onTargetDriveSelectionChanged() {
            const t = root.targetNow()
            if (t) {
                partitionGroup.checkState = !t.isSystemDrive && root.makerNow() ? Qt.Checked : Qt.Unchecked
                root.controller.calculateTotalClonedVolume()
            }
            root.updateCapacityBar()
            root.updateAllowStart()
            partitionList.resetSizes()
        }
        function onTotalClonedVolumeChanged() {
            if (root.targetNow())
                partitionList.recomputeMaximums()
        }
        function onIsAllowStartDiskcloneChanged() { root.updateAllowStart() }
        function onAutomountEnableChanged() { root.updateAllowStart() }
        function onIsEnableToRunFunctionChanged() { root.updateAllowStart() }
    }

    AppIcon {
        objectName: "cloneDiskManagementButton"
        anchors.right: parent.right
        anchors.rightMargin: 16
        y: 8
        iconSize: 20
        iconSource: "qrc:/ui/asset/openDiskManagement.svg"
        hoverColor: UiStyle.layer9
        toolTipString: qsTr("Open Microsoft Disk Management")
        onClicked: {
            if (root.controller)
                root.controller.openDiskManagementOnWindows()
            drivesController.clickedEvent("Open Win Disk Management")
        }
    }

    ButtonGroup {
        id: partitionGroup
        exclusive: false
    }

    Column {
        anchors.fill: parent
        anchors.topMargin: 36
        anchors.bottomMargin: 12
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 8

        Item {
            id: selectionStrip
            width: parent.width
            height: 76

            AppPanel {
                id: sourcePanel
                width: 272
                height: parent.height
                Text {
                    x: 16
                    y: 8
                    text: qsTr("Source")
                    color: UiStyle.layer9
                    font.family: UiStyle.openSansFont
                    font.pixelSize: UiStyle.mediumTextFont
                    font.weight: Font.DemiBold
                }
                Text {
                    objectName: "cloneSourceName"
                    x: 16
                    y: 28
                    width: parent.width - 32 - 64
                    text: root.source ? DiskName.label(root.source) : appSettings.NAStr
                    color: UiStyle.layer8
                    font.family: UiStyle.openSansFont
                    font.pixelSize: UiStyle.mediumTextFont
                    elide: Text.ElideRight
                }
                Text {
                    objectName: "cloneSourceCapacity"
                    anchors.right: parent.right
                    anchors.rightMargin: 16
                    y: 28
                    width: 60
                    horizontalAlignment: Text.AlignRight
                    text: root.source ? Size.text(root.source.capacity) : ""
                    color: "white"
                    font.family: UiStyle.openSansFont
                    font.pixelSize: UiStyle.mediumTextFont
                }
                TextWithIcon {
                    id: advancedLabel
                    x: 16
                    y: 50
                    textString: qsTr("Advanced mode")
                    textColor: advancedSwitch.checked ? UiStyle.layer9 : UiStyle.layer7
                    toolTipString: qsTr("Advanced mode will allow selection of system partitions (EFI, Reserved, Recovery) for cloning.")
                }
                AppSwitcher {
                    id: advancedSwitch
                    objectName: "advancedSwitch"
                    anchors.left: advancedLabel.right
                    anchors.leftMargin: 8
                    anchors.verticalCenter: advancedLabel.verticalCenter
                    checked: false
                    enabled: !root.locked && root.hasTarget && !root.target.isSystemDrive && root.makerCondition
                    onCheckedChanged: {
                        if (!checked)
                            partitionList.checkAll()
                    }
                }
            }

            AppPanel {
                id: destinationPanel
                anchors.left: sourcePanel.right
                anchors.leftMargin: 8
                anchors.right: parent.right
                height: parent.height
                Column {
                    anchors.fill: parent
                    anchors.topMargin: 8
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    Row {
                        spacing: 16
                        Text {
                            text: qsTr("Destination")
                            color: UiStyle.layer9
                            font.family: UiStyle.openSansFont
                            font.pixelSize: UiStyle.mediumTextFont
                            font.weight: Font.DemiBold
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        AppComboBox {
                            id: destinationBox
                            objectName: "destinationBox"
                            width: 290
                            height: 24
                            controller: root.controller
                            model: targetDrivesModel
                            textRole: "display"
                            enabled: !root.locked
                            // The source row reads "Select a device", and is not offered.
                            Component.onCompleted: currentIndex = root.controller ? root.controller.driveSelectionIndex : -1
                            onActivated: {
                                if (root.controller)
                                    root.controller.setTargetDriveSelection(index)
                            }
                        }
                    }
                    Item {
                        width: parent.width
                        height: 32
                        ProgressStatus {
                            objectName: "cloneNotice"
                            y: 8
                            height: 24
                            width: parent.width
                            visible: root.noticeText !== ""
                            isSuccessful: false
                            resultMessage: root.noticeText
                            textColor: UiStyle.accent1
                        }
                        Rectangle {
                            id: capacityTrack
                            objectName: "capacityTrack"
                            y: 8
                            width: parent.width
                            height: 24
                            radius: 4
                            color: "#51585D"
                            visible: root.noticeText === ""
                            onWidthChanged: root.updateCapacityBar()
                            Rectangle {
                                id: usageBar
                                objectName: "capacityBar"
                                visible: root.hasTarget
                                height: parent.height
                                width: 0
                                radius: 4
                                color: "#9A3ED0"
                            }
                            Rectangle {
                                id: selectionBar
                                objectName: "selectionBar"
                                visible: false
                                width: usageBar.width
                                height: parent.height
                                radius: 4
                                gradient: Gradient {
                                    orientation: Gradient.Horizontal
                                    GradientStop { position: 0; color: "#2A6064" }
                                    GradientStop { position: 1; color: "#1CC0CF" }
                                }
                            }
                            Text {
                                id: capacityText
                                objectName: "capacityText"
                                x: 6
                                anchors.verticalCenter: parent.verticalCenter
                                visible: root.hasTarget
                                color: UiStyle.layer9
                                font.family: UiStyle.openSansFont
                                font.pixelSize: UiStyle.mediumTextFont
                            }
                            Text {
                                x: 6
                                anchors.verticalCenter: parent.verticalCenter
                                visible: !root.hasTarget
                                text: appSettings.NAStr
                                color: UiStyle.layer9
                                font.family: UiStyle.openSansFont
                                font.pixelSize: UiStyle.mediumTextFont
                            }
                        }
                    }
                }
            }

            Text {
                anchors.right: selectAll.left
                anchors.rightMargin: 6
                anchors.verticalCenter: selectAll.verticalCenter
                visible: selectAll.visible
                text: qsTr("Select All")
                color: UiStyle.layer8
                font.family: UiStyle.openSansFont
                font.pixelSize: UiStyle.minimumTextFont
            }
            AppCheckBox {
                id: selectAll
                objectName: "cloneSelectAll"
                anchors.right: parent.right
                anchors.rightMargin: 16
                y: 8
                width: 20
                height: 20
                padding: 2
                tristate: true
                checkState: partitionGroup.checkState
                enabled: !root.locked && !root.blocked
                visible: enabled && !!cloneStrip.model && partitionList.count > 0
                contentColor: checkState === Qt.PartiallyChecked ? UiStyle.layer7 : UiStyle.layer9
                // The box's own toggle would turn a partly checked box off: the group is set instead.
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    enabled: selectAll.enabled
                    onClicked: partitionGroup.checkState = selectAll.checkState === Qt.Checked ? Qt.Unchecked : Qt.Checked
                }
            }
        }

        DiskManagement {
            id: partitionList
            objectName: "clonePartitionList"
            width: parent.width
            height: parent.height - selectionStrip.height - cloneStripPanel.height - 2 * parent.spacing
            enabled: !root.locked
            isSelectionMode: true
            controller: root.controller
            buttonGroup: partitionGroup
            hasTarget: root.hasTarget
            isBlocked: root.blocked
            isAllowSelectSystemPartition: advancedSwitch.checked
            targetCapacity: root.targetCapacity
            totalClonedVolume: root.total
            model: root.source ? root.source.partitonModel : null
            onSelectedIndex: root.partitionSelectionChanged(row, isOs, true)
            onUnselectedIndex: root.partitionSelectionChanged(row, isOs, false)
            onSizedChanged: root.recompute()
        }

        AppPanel {
            id: cloneStripPanel
            width: parent.width
            height: 88
            ProgressManegementDelegate {
                id: cloneStrip
                objectName: "cloneStrip"
                anchors.fill: parent
                anchors.topMargin: 8
                anchors.bottomMargin: 12
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                controller: root.controller
                model: root.hasTarget ? root.target.diskCloneProgress : null
                lockScreenWhileRunning: true
                isAllowStart: root.allowStart
                onStartedClicked: {
                    appPopup.source = "qrc:/ui/Delegates/StartConfirmationDelegate.qml"
                    const dialog = appPopup.loader.item
                    dialog.controller = root.controller
                    dialog.title = qsTr("Disk Clone")
                    dialog.isShowExclamationMark = true
                    dialog.model = cloneStrip.model
                    dialog.notificationString = qsTr("Destination: %1").arg("<b>" + DiskName.rich(root.target) + "</b>") + "<br><br>"
                        + qsTr("The destination drive will be formatted and all data will be erased. ")
                        + qsTr("Click %1here%2 for more detail.")
                            .arg("<a href=\"diskClone\" style=\"text-decoration:none;color:#00AAFF\">").arg("</a>")
                        + qsTr("<br><br>Please confirm to proceed?")
                    appPopup.open()
                }
                onCancelClicked: {
                    appPopup.source = "qrc:/ui/Delegates/CancelConfirmationDelegate.qml"
                    const dialog = appPopup.loader.item
                    dialog.title = qsTr("Disk Clone")
                    dialog.notificationString = qsTr("The cloning process will be cancelled and the destination drive will not be usable until reformatted.\n\nDo you want to stop the cloning process?")
                    dialog.model = cloneStrip.model
                    appPopup.open()
                }
            }
        }
    }

    // The system partitions follow the Windows partition.
    function partitionSelectionChanged(row, isOs, selected) {
        recompute()
        if (isOs)
            partitionList.setNonDataChecked(selected)
    }
}
