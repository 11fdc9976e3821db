import QtQuick 2.15
import "../Style"

// A button on light backgrounds.
TextButton {
    id: root
    disabledTextColor: UiStyle.layer8
    disabledBackgroundColor: UiStyle.layer7
    pressedTextColor: UiStyle.layer9
    pressedBackgroundColor: UiStyle.layer6
    hoveredTextColor: UiStyle.layer1
    hoveredBackgroundColor: "#ADADAD"
    normalTextColor: UiStyle.layer5
    normalBackgroundColor: UiStyle.layer8
    showDarkToolTip: false

    AnchorsToolTipOnLightBackground {
        objectName: "lightToolTip"
        text: root.text
        visible: root.hovered && root.truncated
    }
}
