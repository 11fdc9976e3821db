import QtQuick 2.15
import "../Style"

Item {
    AnimatedImage {
        width: 100
        height: 100
        y: 80 - 40
        anchors.horizontalCenter: parent.horizontalCenter
        source: "qrc:/ui/asset/gifFile/DualRing-1s-200px.gif"
    }
    Text {
        objectName: "waitingText"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 38
        anchors.rightMargin: 38
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        text: qsTr("We are getting ready, this could take several minutes.")
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.largeTextFont
        color: UiStyle.layer9
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
    }
}
