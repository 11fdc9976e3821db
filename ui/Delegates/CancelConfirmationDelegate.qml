import QtQuick 2.15
import QtQuick.Layouts 1.15
import "../Components"
import "../Style"

// Asks before a running tool stops: "Confirm" stops the tool's progress model.
PopupContentLayout {
    id: root
    objectName: "cancelConfirmation"
    property string notificationString
    property var model: null

    Connections {
        target: appPopup
        function onClosed() { root.notificationString = "" }
    }

    // Below the text a gap of at least 16 and the buttons.
    bodyNeededHeight: message.anchors.topMargin + message.contentHeight + 16 + buttons.implicitHeight
                      + buttons.anchors.bottomMargin

    Item {
        anchors.fill: parent
        Text {
            id: message
            objectName: "confirmationText"
            anchors.fill: parent
            anchors.leftMargin: 38
            anchors.rightMargin: 38
            anchors.topMargin: 40
            text: root.notificationString
            wrapMode: Text.Wrap
            color: UiStyle.layer9
            font.family: UiStyle.openSansFont
            font.pixelSize: UiStyle.largeTextFont
        }
        RowLayout {
            id: buttons
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.rightMargin: 38
            anchors.bottomMargin: 32
            spacing: 8
            DefaultTextButton {
                objectName: "confirmButton"
                text: qsTr("Confirm")
                isOnPopup: true
                onClicked: {
                    if (root.model)
                        root.model.stop()
                    appPopup.close()
                    drivesController.clickedEvent("Stop")
                }
            }
            TextButton {
                objectName: "cancelButton"
                text: qsTr("Cancel")
                onClicked: appPopup.close()
            }
        }
    }
}
