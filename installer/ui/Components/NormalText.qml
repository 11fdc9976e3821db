import QtQuick 2.15
import "../Style"

Text {
    height: 24
    font.family: UiStyle.openSansFont
    font.pixelSize: UiStyle.mediumTextFont
    color: UiStyle.layer8
    verticalAlignment: Text.AlignVCenter
}
