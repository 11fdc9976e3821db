import QtQuick 2.15
import "../Style"

// The primary (yellow) button of dialogs.
TextButton {
    property bool isOnPopup: false
    disabledBackgroundColor: isOnPopup ? UiStyle.layer4 : UiStyle.layer5
    hoveredTextColor: UiStyle.layer1
    hoveredBackgroundColor: "#C2BE15"
    normalTextColor: UiStyle.layer5
    normalBackgroundColor: UiStyle.accent1
}
