import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Style"

// The modal popup: a header with its title and close icon over a body that loads a content file.
// Asked to, it closes itself after the time-out; closing clears that request.
Popup {
    id: popup
    objectName: "appPopup"
    property string title
    property url contentSource
    property bool closeAllowed: true
    property bool autoClose: false
    property int timeout: 10000

    width: 480
    height: 258
    anchors.centerIn: Overlay.overlay
    modal: true
    padding: 0
    closePolicy: Popup.NoAutoClose

    onOpened: if (autoClose) closeTimer.restart()
    onClosed: {
        autoClose = false
        closeTimer.stop()
    }

    Timer {
        id: closeTimer
        interval: popup.timeout
        onTriggered: popup.close()
    }
    background: Rectangle {
        color: UiStyle.layer5
        radius: UiStyle.radius
    }
    contentItem: Item {
        Rectangle {
            id: header
            width: parent.width
            height: 40
            color: UiStyle.layer6
            radius: UiStyle.radius
            Text {
                objectName: "popupTitle"
                anchors.left: parent.left
                anchors.leftMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: popup.title
                font.family: UiStyle.openSansFont
                font.pixelSize: UiStyle.titleTextPopupFont
                font.weight: Font.DemiBold
                color: UiStyle.layer9
            }
            IconButton {
                objectName: "popupClose"
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                iconSize: 12
                source: "qrc:/ui/asset/Icon_Close-01-01.svg"
                visible: popup.closeAllowed
                onClicked: popup.close()
            }
        }
        Loader {
            objectName: "popupBody"
            anchors.top: header.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            source: popup.contentSource
        }
    }
}
