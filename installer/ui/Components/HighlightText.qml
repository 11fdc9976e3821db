import QtQuick 2.15
import "../Style"

Text {
    height: 24
    font.family: UiStyle.openSansFont
    font.pixelSize: UiStyle.largeTextFont
    color: UiStyle.accent1
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
