import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Components"
import "../Style"

// The manual TRIM table: one row per volume; SSD rows can be chosen and retrimmed now.
PanelContainer {
    id: root
    title: qsTr("Initiate Manual TRIM now")
    property var controller: null
    // Chosen rows, and the rows a Start marked running (for the button only).
    property var selectedRows: []
    property var runningRows: []
    readonly property real baseWidth: (table.width - 4 - 40) / 8
    readonly property bool startEnabled: {
        for (var i = 0; i < selectedRows.length; ++i)
            if (runningRows.indexOf(selectedRows[i]) < 0)
                return true
        return false
    }

    function rowIsSsd(row) {
        return optimizeModel ? optimizeModel.data(optimizeModel.index(row, 0), 262) === true : false
    }
    function setSelected(row, on) {
        var s = selectedRows.filter(function (r) { return r !== row })
        if (on)
            s.push(row)
        // Only SSD rows stay chosen.
        selectedRows = s.filter(function (r) { return root.rowIsSsd(r) })
    }

    ButtonGroup {
        id: ssdGroup
        exclusive: false
        checkState: selectAll.checkState
    }
    ButtonGroup {
        id: otherGroup
        exclusive: false
    }

    AppCheckBox {
        id: selectAll
        objectName: "optimizeSelectAll"
        x: 16
        y: 46
        z: 2
        tristate: true
        checkState: ssdGroup.checkState
        contentColor: checkState === Qt.PartiallyChecked ? UiStyle.layer7 : UiStyle.layer9
        nextCheckState: function () { return checkState === Qt.Checked ? Qt.Unchecked : Qt.Checked }
    }

    ListView {
        id: table
        objectName: "optimizeTable"
        anchors.fill: parent
        anchors.topMargin: 40
        anchors.bottomMargin: 48
        clip: true
        interactive: false
        model: optimizeModel
        headerPositioning: ListView.OverlayHeader
        ScrollBar.vertical: AppScrollBar {}
        header: Rectangle {
            z: 3
            width: table.width
            height: 40
            color: UiStyle.tagPanelBackgroundColor
            MouseArea { anchors.fill: parent }
            Row {
                anchors.fill: parent
                Item { width: 40; height: 40 }
                Repeater {
                    model: [[qsTr("Drive"), 1], [qsTr("Media Type"), 1], [qsTr("Last Analyzed"), 2],
                            [qsTr("Current Status"), 4]]
                    Text {
                        width: root.baseWidth * modelData[1] - (index === 3 ? 4 : 0)
                        height: 40
                        leftPadding: 16
                        text: modelData[0]
                        color: "white"
                        font.family: UiStyle.openSansFont
                        font.pixelSize: UiStyle.mediumTextFont
                        font.bold: true
                        verticalAlignment: Text.AlignVCenter
                    }
                }
            }
        }
        delegate: Rectangle {
            id: row
            objectName: "optimizeRow" + index
            readonly property int rowIndex: index
            readonly property var progressObject: model.progress
            readonly property color textColor: model.isSSD ? UiStyle.layer9 : UiStyle.layer7
            width: table.width
            height: 48
            color: UiStyle.layer3
            Row {
                anchors.fill: parent
                Item {
                    width: 40
                    height: 48
                    AppCheckBox {
                        objectName: "optimizeCheck" + row.rowIndex
                        x: 16
                        anchors.verticalCenter: parent.verticalCenter
                        enabled: model.isSSD
                        checkable: model.isSSD
                        checked: root.selectedRows.indexOf(row.rowIndex) >= 0
                        ButtonGroup.group: model.isSSD ? ssdGroup : otherGroup
                        onCheckedChanged: {
                            if (checked !== (root.selectedRows.indexOf(row.rowIndex) >= 0))
                                root.setSelected(row.rowIndex, checked)
                        }
                    }
                }
                Text {
                    objectName: "optimizeDrive" + row.rowIndex
                    width: root.baseWidth
                    height: 48
                    leftPadding: 16
                    text: model.drive
                    color: row.textColor
                    font.family: UiStyle.openSansFont
                    font.pixelSize: UiStyle.mediumTextFont
                    verticalAlignment: Text.AlignVCenter
                }
                Text {
                    objectName: "optimizeMedia" + row.rowIndex
                    width: root.baseWidth
                    height: 48
                    text: model.mediaType
                    color: row.textColor
                    font.family: UiStyle.openSansFont
                    font.pixelSize: UiStyle.mediumTextFont
                    verticalAlignment: Text.AlignVCenter
                }
                Text {
                    objectName: "optimizeLastRun" + row.rowIndex
                    width: root.baseWidth * 2
                    height: 48
                    text: model.lastAnalyzed
                    visible: model.isSSD
                    color: row.textColor
                    font.family: UiStyle.openSansFont
                    font.pixelSize: UiStyle.mediumTextFont
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
                Item {
                    width: root.baseWidth * 4 - 4
                    height: 48
                    AppProgressBar {
                        objectName: "optimizeProgress" + row.rowIndex
                        anchors.fill: parent
                        anchors.margins: 16
                        anchors.topMargin: 6
                        visible: model.isSSD && row.progressObject !== null
                        isTextDisplay: true
                        value: row.progressObject ? row.progressObject.progress : 0
                        title: !row.progressObject ? ""
                               : row.progressObject.isRunning ? qsTr("Running")
                               : row.progressObject.isFinished && row.progressObject.isSuccess
                                 ? qsTr("OK") + qsTr(" (0 days from last retrim)") : ""
                    }
                }
            }
        }
    }

    TextButton {
        objectName: "optimizeStart"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: 16
        anchors.bottomMargin: 16
        text: qsTr("Start")
        enabled: root.startEnabled
        onClicked: {
            var running = root.runningRows.slice()
            for (var i = 0; i < root.selectedRows.length; ++i) {
                root.controller.doOptimize(root.selectedRows[i])
                if (running.indexOf(root.selectedRows[i]) < 0)
                    running.push(root.selectedRows[i])
            }
            root.runningRows = running
            root.controller.clickedEvent("Start")
        }
    }

    Connections {
        target: optimizeModel
        ignoreUnknownSignals: true
        function onSlotFinished(slotId) {
            if (root.selectedRows.indexOf(slotId) >= 0)
                root.runningRows = root.runningRows.filter(function (r) { return r !== slotId })
        }
        function onModelReset() {
            root.selectedRows = root.selectedRows.filter(function (r) { return root.rowIsSsd(r) })
        }
    }
}
