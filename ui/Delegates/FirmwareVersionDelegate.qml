import QtQuick 2.15
import "../Components"
import "../Style"

// The firmware version and the way to the firmware update dialog.
AppPanel {
    id: root
    property var controller: null
    property var model: null
    property int driveIndex: -1
    width: 260
    height: 64
    readonly property bool wideButton: button.implicitContentWidth + 30 + 32 + 24 > width

    Column {
        x: 16
        anchors.verticalCenter: parent.verticalCenter
        visible: !root.wideButton
        NormalText { text: qsTr("Firmware"); color: UiStyle.layer9 }
        NormalText {
            objectName: "firmwareText"
            text: root.model && root.model.firmwareVersion !== "" ? root.model.firmwareVersion : appSettings.NAStr
            color: UiStyle.downplayTextColor
        }
    }
    TextButton {
        id: button
        objectName: "checkFirmwareButton"
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        width: root.wideButton ? root.width - 32 : implicitContentWidth + 30
        text: qsTr("Check for Update")
        enabled: root.model ? root.model.isSupportFirmwareUppdate : false
        onClicked: {
            if (firmwareController)
                firmwareController.driveSelection = root.driveIndex
            if (root.controller)
                appPopup.source = root.controller.fwUpdateView
            appPopup.open()
            if (root.controller)
                root.controller.clickedEvent("Check for Firmware Update", "Firmware Update Popup")
        }
    }
}
