pragma Singleton
import QtQuick 2.15

// The dark theme: colours, type sizes and radii of every screen and dialog.
QtObject {
    readonly property int minimumTextFont: 10
    readonly property int mediumTextFont: 12
    readonly property int largeTextFont: 14
    readonly property int titleTextPopupFont: 16

    readonly property int appProgressBarRadius: 8
    readonly property int radius: 4
    readonly property int roundCorner: 4

    readonly property string openSansFont: "Gotham Medium"
    readonly property string gothamFont: "Gotham"

    readonly property color titlebarBackgroundColor: "#000000"
    readonly property color windowBackgroundColor: "#1F1F1F"
    readonly property color panelBackgroundColor: "#131313"
    readonly property color tagPanelBackgroundColor: "#0B0B0B"
    readonly property color highlightBackgroundColor: "#C0C0C0"
    readonly property color enabledButtonBackgroundColor: "#4B4B4B"
    readonly property color statusInfoColor: "#38B7FF"
    readonly property color statusPassColor: "#5DDD32"
    readonly property color statusFailedColor: "#FF3D41"
    readonly property color scrollBarColor: "#353635"
    readonly property color transparent: "transparent"
    readonly property color clickButtonBackgroundColor: "#CCCCCC"
    readonly property color focusShortcutLink: "#FFFFFF"
    readonly property color unfocusShortcutLink: "#808080"
    readonly property color textBackgoundColor: "#2B2B2B"
    readonly property color warningBackgoundColor: "#E82F33"

    readonly property color highlightTextColor: "#FFFFFF"
    readonly property color normalTextColor: "#C0C0C0"
    readonly property color downplayTextColor: "#808080"
    readonly property color greenTextColor: "#5DDD32"
    readonly property color redTextColor: "#FF3D41"
    readonly property color blackTextColor: "#000000"

    readonly property color borderColor: "#4B4B4B"
    readonly property color innerColor: "#1F1F1F"

    readonly property color layer1: "#000000"
    readonly property color layer2: "#0B0B0B"
    readonly property color layer3: "#131313"
    readonly property color layer4: "#1F1F1F"
    readonly property color layer5: "#2B2B2B"
    readonly property color layer6: "#4B4B4B"
    readonly property color layer7: "#808080"
    readonly property color layer8: "#C0C0C0"
    readonly property color layer9: "#FFFFFF"

    readonly property color accent1: "#ECE81A"
    readonly property color accent2: "#FF3D41"
    readonly property color lightAccent1: "#E82F33"
    readonly property color lightAccent2: "#F5AB00"
    readonly property color lightAccent3: "#3DB116"
    readonly property color lightAccent4: "#00AAFF"
}
