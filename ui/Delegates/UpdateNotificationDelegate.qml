import QtQuick 2.15
import "../Components"
import "../Style"

// An update offer: its message and the button that opens the update dialog.
Column {
    id: root
    property var model: null
    width: parent ? parent.width : 400
    height: 58
    spacing: 10
    Text {
        objectName: "notificationMessage"
        width: parent.width
        text: root.model ? root.model.message : ""
        wrapMode: Text.WordWrap
        color: UiStyle.layer6
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.mediumTextFont
    }
    LightBGTextButton {
        objectName: "notificationAction"
        width: implicitContentWidth + 30
        height: 24
        text: root.model ? root.model.buttonText : ""
        onClicked: if (root.model) root.model.doAction()
    }
    Connections {
        target: root.model
        ignoreUnknownSignals: true
        function onActionTriggered() {
            if (root.model.typeAction === 1)
                firmwareController.driveSelection = root.model.driveId
            if (root.model.isPopupAction) {
                appPopup.source = root.model.view
                appPopup.open()
            }
            drivesController.clickedEvent("Check for Firmware Update", "Firmware Update Popup")
        }
    }
}
