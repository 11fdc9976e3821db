import QtQuick 2.15
import "../Style"

Text {
    anchors.left: parent.left
    anchors.right: parent.right
    anchors.leftMargin: 32
    anchors.rightMargin: 32
    font.family: UiStyle.openSansFont
    font.pixelSize: UiStyle.largeTextFont
    font.weight: Font.Medium
    color: UiStyle.accent1
    wrapMode: Text.WordWrap
    horizontalAlignment: Text.AlignHCenter
}
