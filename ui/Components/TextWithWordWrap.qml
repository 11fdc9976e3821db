import QtQuick 2.15
import "../Style"

Text {
    color: UiStyle.normalTextColor
    font.family: UiStyle.openSansFont
    font.pixelSize: UiStyle.mediumTextFont
    wrapMode: Text.WordWrap
    verticalAlignment: Text.AlignVCenter
}
