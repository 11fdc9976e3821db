import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Components"
import "../Style"

// The volumes of the program's TRIM schedule. The boxes show what the schedule holds; each box
// writes the row's "selected", which Confirm applies.
PopupContentLayout {
    id: root
    objectName: "optimizeScheduleTable"
    width: 560
    height: 420
    title: qsTr("Schedule TRIM")
    property bool touched: false
    property bool parametersChanged: drivesController ? drivesController.getIsChangeSettingOptimize() : false
    readonly property real baseWidth: (table.width - 4 - 80) / 5

    function writeSelected(row, value) {
        optimizeModel.setData(optimizeModel.index(row, 0), value, 261)
    }

    // Confirm applies each row's "selected", which a scan leaves false: it starts as the boxes
    // show it, so that a new time alone keeps the scheduled volumes.
    Component.onCompleted: {
        appPopup.width = width
        appPopup.height = height
        if (!optimizeModel)
            return
        for (var r = 0; r < optimizeModel.rowCount(); ++r) {
            var index = optimizeModel.index(r, 0)
            var ssd = optimizeModel.data(index, 262) === true
            writeSelected(r, ssd && optimizeModel.data(index, 263) === true)
        }
    }

    Connections {
        target: drivesController
        ignoreUnknownSignals: true
        function onScheduledParameterChanged() {
            root.parametersChanged = drivesController.getIsChangeSettingOptimize()
        }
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
        objectName: "scheduleSelectAll"
        x: 38
        y: 46
        z: 2
        tristate: true
        isOnPopup: true
        // It stands on the header, which has the box's own grey.
        indicatorBorderColor: UiStyle.layer8
        checkState: ssdGroup.checkState
        contentColor: checkState === Qt.PartiallyChecked ? UiStyle.layer7 : UiStyle.layer9
        onClicked: root.touched = true
    }

    ListView {
        id: table
        objectName: "scheduleTable"
        anchors.fill: parent
        anchors.topMargin: 40
        anchors.bottomMargin: 72
        clip: true
        interactive: false
        model: optimizeModel
        header: Rectangle {
            z: 3
            width: table.width
            height: 40
            color: UiStyle.layer6
            Row {
                anchors.fill: parent
                Item { width: 80; height: 40 }
                Repeater {
                    model: [qsTr("Drive"), qsTr("Media Type")]
                    Text {
                        width: root.baseWidth * 2
                        height: 40
                        leftPadding: 8
                        text: modelData
                        color: UiStyle.layer9
                        font.family: UiStyle.openSansFont
                        font.pixelSize: UiStyle.mediumTextFont
                        font.bold: true
                        verticalAlignment: Text.AlignVCenter
                        Rectangle {
                            anchors.right: parent.right
                            width: 1
                            height: parent.height
                            color: UiStyle.layer5
                            visible: index === 0
                        }
                    }
                }
            }
        }
        delegate: Item {
            id: row
            readonly property int rowIndex: index
            readonly property color textColor: model.isSSD ? UiStyle.layer9 : UiStyle.layer7
            width: table.width
            height: 34
            Row {
                anchors.fill: parent
                Item {
                    width: 80
                    height: 34
                    AppCheckBox {
                        objectName: "scheduleCheck" + row.rowIndex
                        x: 38
                        anchors.verticalCenter: parent.verticalCenter
                        isOnPopup: true
                        enabled: model.isSSD
                        checkable: model.isSSD
                        checked: model.isSSD && model.hasScheuledTrim
                        ButtonGroup.group: model.isSSD ? ssdGroup : otherGroup
                        // Changes only: the dialog's start has written every row already.
                        property bool ready: false
                        Component.onCompleted: ready = true
                        onClicked: root.touched = true
                        onCheckedChanged: if (ready && model.isSSD) root.writeSelected(row.rowIndex, checked)
                    }
                }
                Text {
                    objectName: "scheduleDrive" + row.rowIndex
                    width: root.baseWidth * 2
                    height: 34
                    leftPadding: 8
                    text: model.drive
                    color: row.textColor
                    font.family: UiStyle.openSansFont
                    font.pixelSize: UiStyle.mediumTextFont
                    verticalAlignment: Text.AlignVCenter
                }
                Text {
                    width: root.baseWidth * 2
                    height: 34
                    leftPadding: 8
                    text: model.mediaType
                    color: row.textColor
                    font.family: UiStyle.openSansFont
                    font.pixelSize: UiStyle.mediumTextFont
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }
    }

    Row {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: 38
        anchors.bottomMargin: 32
        spacing: 8
        // Confirm first, as in every other dialog.
        TextButton {
            objectName: "scheduleConfirm"
            text: qsTr("Confirm")
            enabled: root.touched || root.parametersChanged
            normalBackgroundColor: UiStyle.layer8
            normalTextColor: UiStyle.layer1
            onClicked: {
                drivesController.doOptimizedSchedule()
                drivesController.clickedEvent("Confirm Schedule TRIM")
                appPopup.close()
            }
        }
        TextButton {
            objectName: "scheduleCancel"
            text: qsTr("Cancel")
            onClicked: appPopup.close()
        }
    }
}
