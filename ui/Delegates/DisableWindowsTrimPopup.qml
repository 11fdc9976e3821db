import QtQuick 2.15
import "../Components"
import "../Style"

// Asks before the Windows TRIM schedule is switched off.
PopupContentLayout {
    id: root
    objectName: "disableWindowsTrimPopup"
    width: 480
    height: 258
    title: qsTr("Schedule TRIM")

    Text {
        objectName: "disableWindowsTrimText"
        anchors.fill: parent
        anchors.margins: 24
        anchors.bottomMargin: 72
        text: qsTr("The schedule TRIM process will be disabled.") + "\n\n" + qsTr("Do you want to continue?")
        color: UiStyle.layer9
        wrapMode: Text.WordWrap
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.mediumTextFont
    }
    Row {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: 24
        anchors.bottomMargin: 24
        spacing: 8
        TextButton {
            objectName: "disableWindowsTrimConfirm"
            text: qsTr("Confirm")
            normalBackgroundColor: UiStyle.layer8
            normalTextColor: UiStyle.layer1
            onClicked: {
                drivesController.enableWindowsScheduledTrim(false)
                appPopup.close()
            }
        }
        TextButton {
            objectName: "disableWindowsTrimCancel"
            text: qsTr("Cancel")
            onClicked: appPopup.close()
        }
    }
}
