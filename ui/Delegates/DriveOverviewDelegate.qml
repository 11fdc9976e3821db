import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Components"
import "../Style"

// One drive on the overview: identity, health, temperature, used space and firmware.
PanelContainer {
    id: root
    property var model: null
    property int driveIndex: -1
    signal clicked

    width: 1020
    height: 224
    title: model ? model.modelNumber : ""
    subtitle: (model && model.transferMode !== "" ? model.transferMode : appSettings.NAStr) + " // "
              + (model && model.interfaceDrive !== "" ? model.interfaceDrive : appSettings.NAStr)

    Text {
        objectName: "detailsLink"
        anchors.right: parent.right
        anchors.rightMargin: 16
        y: 8
        text: qsTr("Details") + " >"
        color: UiStyle.highlightTextColor
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.mediumTextFont
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: {
                root.clicked()
                drivesController.clickedEvent("Drive Details", (root.model ? root.model.nameDisk : "") + " Details")
            }
        }
    }

    Flickable {
        id: scroller
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        y: 41 + 24
        height: 144 + 12
        contentWidth: Math.max(1000, width)
        contentHeight: 144
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.horizontal: AppScrollBar {}
        ScrollBar.vertical: AppScrollBar {}
        Row {
            spacing: 8
            readonly property real sideWidth: Math.max(root.width, 900) - 32 - 224 - 224 - 16
            HeathStatusDelegate {
                width: 224
                height: 144
                model: root.model ? root.model.healthModel : null
            }
            IndexMonitoringDelegate {
                width: 224
                height: 144
                model: root.model ? root.model.temperatureModel : null
            }
            Column {
                spacing: 8
                VolumePanel {
                    objectName: "cardVolume"
                    width: parent.parent.sideWidth
                    titleText: root.model && root.model.nameDisk !== "" ? qsTr("Volume") + " " + root.model.nameDisk
                                                                       : qsTr("Volume")
                    usedSpace: root.model ? root.model.totalUsedSpace : 0
                    capacity: root.model ? root.model.capacity : 0
                }
                FirmwareVersionDelegate {
                    width: parent.parent.sideWidth
                    controller: drivesController
                    model: root.model
                    driveIndex: root.driveIndex
                }
            }
        }
    }
}
