import QtQuick 2.15
import "../Components"
import "../Style"

// Shown while the drives are scanned again; only the controller's reloadFinished closes it.
PopupContentLayout {
    id: root
    objectName: "scanningPopup"
    showCloseBtn: false
    title: qsTr("Scanning for drive information")

    function retranslate() {
        title = qsTr("Scanning for drive information")
        message.text = qsTr("Please wait while we scan for drives, this may take a few seconds.")
    }

    // The ring and the text below it inside the dialog's body, however the text wraps.
    bodyNeededHeight: message.y + message.height + 32

    Item {
        anchors.fill: parent
        AppAnimatedImage {
            id: ring
            anchors.centerIn: undefined
            anchors.top: parent.top
            anchors.topMargin: 36
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Text {
            id: message
            objectName: "scanningText"
            anchors.top: ring.bottom
            anchors.topMargin: 24
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 38
            anchors.rightMargin: 38
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: qsTr("Please wait while we scan for drives, this may take a few seconds.")
            color: UiStyle.layer9
            font.family: UiStyle.openSansFont
            font.pixelSize: UiStyle.largeTextFont
        }
    }

    Connections {
        target: appSettings
        ignoreUnknownSignals: true
        function onCurrentLanguageChanged() { root.retranslate() }
    }
}
