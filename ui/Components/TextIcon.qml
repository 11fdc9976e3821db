import QtQuick 2.15
import "../Style"

Row {
    id: root
    property url imgSrc
    property int size: 16
    property string text
    spacing: 6

    Image {
        source: root.imgSrc
        width: root.size
        height: root.size
        sourceSize: Qt.size(root.size, root.size)
        anchors.verticalCenter: parent.verticalCenter
    }
    Text {
        text: root.text
        color: UiStyle.downplayTextColor
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.mediumTextFont
        anchors.verticalCenter: parent.verticalCenter
    }
}
