import QtQuick 2.15
import "../Style"

TextWithTooltip {
    width: parent ? parent.width : implicitWidth
    height: 48
    color: UiStyle.normalTextColor
    font.bold: true
    font.pixelSize: 22
}
