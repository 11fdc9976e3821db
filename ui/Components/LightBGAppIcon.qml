import QtQuick 2.15
import "../Style"

AppIcon {
    disableColor: UiStyle.layer8
    hoverColor: UiStyle.layer6
    normalColor: UiStyle.layer7
    pressColor: UiStyle.layer5
}
