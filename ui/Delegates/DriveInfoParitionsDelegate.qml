import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Components"
import "../Style"

// The selected drive's volume: used space, the disk's state and its partitions.
PanelContainer {
    id: root
    property var model: null
    width: 1032
    height: 256
    title: qsTr("Total Volume")

    Column {
        anchors.fill: parent
        anchors.topMargin: 8
        anchors.bottomMargin: 16
        anchors.leftMargin: 16
        anchors.rightMargin: 16

        Item {
            anchors.right: parent.right
            width: 20
            height: 20
            AppIcon {
                id: bitLocker
                objectName: "bitLockerButton"
                anchors.fill: parent
                iconSize: 20
                iconSource: "qrc:/ui/asset/bitlocker.svg"
                hoverColor: UiStyle.layer9
                enabled: !drivesController.isWinHome
                toolTipString: qsTr("Open Microsoft Bitlocker control panel")
                onClicked: {
                    drivesController.openManageBitLockerEncryption()
                    drivesController.clickedEvent("Open Bitlocker")
                }
            }
            // A disabled icon sees no mouse: the reason is shown from over it.
            MouseArea {
                id: disabledHover
                anchors.fill: parent
                visible: !bitLocker.enabled
                hoverEnabled: true
                acceptedButtons: Qt.NoButton
            }
            AnchorsToolTip {
                objectName: "bitLockerHomeToolTip"
                text: qsTr("BitLocker is not available in your edition of Microsoft Windows.")
                visible: !bitLocker.enabled && disabledHover.containsMouse
            }
        }
        VolumePanel {
            objectName: "detailsVolume"
            width: parent.width
            height: 60
            titleText: root.model ? root.model.nameDisk : ""
            usedSpace: root.model ? root.model.totalUsedSpace : 0
            capacity: root.model ? root.model.capacity : 0
        }
        Item { width: 1; height: 8 }
        Row {
            spacing: 8
            width: parent.width
            height: 136
            AppPanel {
                width: 160
                height: 136
                Column {
                    x: 16
                    anchors.verticalCenter: parent.verticalCenter
                    NormalText {
                        text: root.model ? root.model.nameDisk : ""
                        color: UiStyle.layer9
                        font.bold: true
                    }
                    NormalText {
                        text: qsTr("Basic")
                        color: UiStyle.downplayTextColor
                    }
                    NormalText {
                        objectName: "diskState"
                        text: root.model && root.model.isOnlineDisk ? qsTr("Online") : qsTr("Offline")
                        color: root.model && root.model.isOnlineDisk ? UiStyle.greenTextColor : UiStyle.redTextColor
                    }
                }
            }
            DiskManagement {
                objectName: "partitionList"
                width: parent.width - 168
                height: 136
                isDisableAllChildren: true
                model: root.model ? root.model.partitonModel : null
                ScrollBar.horizontal: AppScrollBar {}
            }
        }
    }
}
