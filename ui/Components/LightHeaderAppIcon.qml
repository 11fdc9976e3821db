import QtQuick 2.15
import "../Style"

AppIcon {
    disableColor: UiStyle.layer7
    hoverColor: UiStyle.layer5
    normalColor: UiStyle.layer6
    pressColor: UiStyle.layer1
}
