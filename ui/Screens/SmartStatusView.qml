import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Components"
import "../Delegates"
import "../Style"

// The S.M.A.R.T. attributes of the selected drive with a coloured status each.
Item {
    id: screen
    property var controller: null
    property var model: null
    readonly property var drive: controller ? controller.driveSelection : null
    // NVMe drives and our own report no threshold and worst values.
    readonly property bool compact: drive !== null && drive !== undefined
                                    && (drive.isNVMe || drive.modelNumber.indexOf("Velmora") !== -1)

    Column {
        anchors.fill: parent
        spacing: 8
        DriveListPanel {
            width: parent.width
            model: drivesModel
            controller: screen.controller
        }
        Flickable {
            id: content
            width: parent.width
            height: screen.height - 144
            contentWidth: Math.max(1032, screen.width)
            contentHeight: Math.max(580, screen.height) - 144
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: AppScrollBar { anchors.right: parent.right; anchors.rightMargin: -10 }
            ScrollBar.horizontal: AppScrollBar { anchors.bottom: parent.bottom; anchors.bottomMargin: -10 }

            PanelContainer {
                width: content.contentWidth
                height: content.contentHeight
                title: qsTr("S.M.A.R.T. Status")

                Column {
                    anchors.fill: parent
                    anchors.topMargin: 8
                    spacing: 8
                    Item {
                        width: parent.width
                        height: 20
                        Row {
                            anchors.right: parent.right
                            anchors.rightMargin: 16
                            spacing: 16
                            AppIcon {
                                objectName: "smartExportPdf"
                                iconSize: 20
                                iconSource: "qrc:/ui/asset/update.svg"
                                hoverColor: UiStyle.layer9
                                toolTipString: qsTr("Export drive status to PDF file")
                                onClicked: {
                                    drivesController.clickedEvent("Export PDF")
                                    drivesController.doExportPdf()
                                }
                            }
                            AppIcon {
                                objectName: "smartRefresh"
                                iconSize: 16
                                anchors.verticalCenter: parent.verticalCenter
                                iconSource: "qrc:/ui/asset/refresh.svg"
                                hoverColor: UiStyle.layer9
                                toolTipString: qsTr("Get latest S.M.A.R.T. status")
                                onClicked: {
                                    drivesController.resetSmartTable()
                                    drivesController.clickedEvent("Refresh SMART")
                                }
                            }
                        }
                    }
                    Row {
                        x: 15
                        height: 20
                        spacing: 20
                        NormalText {
                            height: 20
                            text: qsTr("Attribute:")
                            color: UiStyle.layer9
                        }
                        Row {
                            spacing: 25
                            Repeater {
                                model: [[UiStyle.statusPassColor, qsTr("Passed")],
                                    [UiStyle.statusInfoColor, qsTr("For information only")],
                                    [UiStyle.statusFailedColor, qsTr("Failed")]]
                                delegate: Row {
                                    spacing: 8
                                    Rectangle {
                                        width: 16
                                        height: 16
                                        radius: 8
                                        anchors.verticalCenter: parent.verticalCenter
                                        color: modelData[0]
                                    }
                                    NormalText {
                                        height: 20
                                        text: modelData[1]
                                        color: UiStyle.downplayTextColor
                                    }
                                }
                            }
                        }
                    }
                    SmartTable {
                        objectName: "smartTable"
                        width: parent.width
                        height: parent.height - 20 - 20 - 16 - 8
                        compact: screen.compact
                        tableModel: tableSmart
                        emptyText: screen.drive ? qsTr("This drive reports no S.M.A.R.T. attributes.") : ""
                    }
                }
            }
        }
    }
}
