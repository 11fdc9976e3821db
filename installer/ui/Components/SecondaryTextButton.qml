import QtQuick 2.15
import "../Style"

TextButton {
    implicitWidth: 108
    normalColor: UiStyle.layer6
    hoverColor: "#5D5D5D"
    textColor: UiStyle.layer8
    textHoverColor: UiStyle.layer9
}
