import QtQuick 2.15
import "../Style"

TextButton {
    implicitWidth: 109
    normalColor: UiStyle.accent1
    hoverColor: "#C2BE15"
    textColor: UiStyle.layer5
    textHoverColor: UiStyle.layer1
}
