import QtQuick 2.15
import QtQuick.Layouts 1.15
import "../Style"

Text {
    Layout.preferredHeight: 24
    color: UiStyle.layer8
    font.family: UiStyle.openSansFont
    font.pixelSize: UiStyle.mediumTextFont
    verticalAlignment: Text.AlignVCenter
}
