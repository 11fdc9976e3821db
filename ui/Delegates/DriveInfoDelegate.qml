import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Components"
import "../Style"

// The selected drive's identity, health, temperature, serial, interface and firmware, with the
// PDF export.
PanelContainer {
    id: root
    property var model: null
    property var controller: drivesController
    width: 1032
    height: 232
    title: model ? model.modelNumber : ""
    subtitle: (model && model.transferMode !== "" ? model.transferMode : appSettings.NAStr) + " // "
              + (model && model.interfaceDrive !== "" ? model.interfaceDrive : appSettings.NAStr)

    AppIcon {
        objectName: "exportPdfButton"
        anchors.right: parent.right
        anchors.rightMargin: 16
        y: 8
        iconSize: 20
        iconSource: "qrc:/ui/asset/update.svg"
        hoverColor: UiStyle.layer9
        toolTipString: qsTr("Export drive status to PDF file")
        onClicked: {
            drivesController.clickedEvent("Export PDF")
            drivesController.doExportPdf()
        }
    }

    Flickable {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.topMargin: 68
        anchors.bottomMargin: 12
        contentWidth: row.width
        contentHeight: row.height
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.horizontal: AppScrollBar {}
        Row {
            id: row
            spacing: 8
            HeathStatusDelegate {
                objectName: "detailsHealth"
                width: 316
                model: root.model ? root.model.healthModel : null
            }
            IndexMonitoringDelegate {
                objectName: "detailsTemperature"
                width: 316
                model: root.model ? root.model.temperatureModel : null
            }
            Column {
                height: 232 - 68 - 12
                width: Math.max(1000, root.width - 32) - 632 - 16
                spacing: 5
                ExtraDriveInfoDelegate {
                    width: parent.width
                    height: 97
                    model: root.model
                }
                FirmwareVersionDelegate {
                    width: parent.width
                    height: parent.height - 97 - 5
                    controller: root.controller
                    model: root.model
                    driveIndex: root.controller ? root.controller.driveSelectionIndex : -1
                }
            }
        }
    }
}
