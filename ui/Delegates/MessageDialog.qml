import QtQuick 2.15
import QtQuick.Layouts 1.15
import "../Components"
import "../Style"

// The body the program-wide dialogs share: text (with its optional detail link) at the top and
// the buttons at the bottom right, the first one the primary.
PopupContentLayout {
    id: root
    property string notificationString
    property string tag
    default property alias buttons: buttonRow.data

    Connections {
        target: appPopup
        function onClosed() { root.notificationString = "" }
    }

    // Below the text a gap of at least 16 and the buttons.
    bodyNeededHeight: message.anchors.topMargin + message.implicitHeight + 16 + buttonRow.implicitHeight
                      + buttonRow.anchors.bottomMargin

    Item {
        anchors.fill: parent
        DetailText {
            id: message
            objectName: "dialogText"
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.topMargin: 40
            anchors.leftMargin: 38
            anchors.rightMargin: 38
            message: root.notificationString
            tag: root.tag
        }
        RowLayout {
            id: buttonRow
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.rightMargin: 38
            anchors.bottomMargin: 32
            spacing: 8
        }
    }
}
