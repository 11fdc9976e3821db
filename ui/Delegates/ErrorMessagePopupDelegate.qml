import QtQuick 2.15
import "../Components"

// A message with one button: "Ok" only closes; with isExit the button ends the program.
MessageDialog {
    id: root
    objectName: "errorDialog"
    property string buttonString
    property bool isExit: false
    property var helpers: null

    DefaultTextButton {
        objectName: "errorButton"
        text: root.buttonString !== "" ? root.buttonString : qsTr("Ok")
        isOnPopup: true
        onClicked: {
            appPopup.close()
            if (root.isExit && root.helpers)
                root.helpers.triggerCloseButtonAction()
        }
    }
}
