pragma Singleton
import QtQuick 2.15

// The look of every setup page: text sizes, corners, the font and the dark palette.
QtObject {
    readonly property int minimumTextFont: 10
    readonly property int mediumTextFont: 12
    readonly property int largeTextFont: 14
    readonly property int titleTextPopupFont: 16
    readonly property int appProgressBarRadius: 8
    readonly property int radius: 4
    readonly property int roundCorner: 4
    readonly property string openSansFont: "Gotham"
    readonly property string gothamFont: "Gotham"
    readonly property string fontFamily: "Gotham"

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
