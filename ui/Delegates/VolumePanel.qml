import QtQuick 2.15
import "../Components"
import "../Style"
import "../Components/SizeFormat.js" as Size

// Used space of a drive: the amount, the capacity, the share and its bar, red from the threshold on.
AppPanel {
    id: root
    property string titleText
    property real usedSpace: 0
    property real capacity: 0
    readonly property real usedShare: Size.share(usedSpace, capacity)
    readonly property bool isAlert: capacity > 0 && usedShare >= appSettings.usedSpaceThreshold / 100
    readonly property color figureColor: isAlert ? UiStyle.redTextColor : UiStyle.greenTextColor

    width: 260
    height: 72

    Row {
        anchors.top: parent.top
        anchors.topMargin: 12
        anchors.left: parent.left
        anchors.leftMargin: 16
        spacing: 0
        NormalText {
            objectName: "volumeTitle"
            text: root.titleText
            color: UiStyle.layer9
        }
        NormalText {
            objectName: "volumeUsed"
            visible: root.capacity > 0
            leftPadding: 6
            text: Size.amount(root.usedSpace)
            color: root.figureColor
        }
        NormalText {
            visible: root.capacity > 0
            text: " " + Size.unit(root.usedSpace) + " "
            color: UiStyle.layer9
        }
        NormalText {
            objectName: "volumeCapacity"
            leftPadding: root.capacity > 0 ? 0 : 6
            text: root.capacity > 0 ? qsTr("Used of") + " " + Size.amount(root.capacity) + " " + Size.unit(root.capacity)
                                    : appSettings.NAStr
            color: UiStyle.downplayTextColor
        }
    }
    NormalText {
        objectName: "volumePercent"
        visible: root.capacity > 0
        anchors.top: parent.top
        anchors.topMargin: 12
        anchors.right: parent.right
        anchors.rightMargin: 16
        text: root.usedSpace > 0 ? Number(root.usedShare * 100).toLocaleString(Qt.locale(), 'f', 2) + "%" : "0%"
        color: root.figureColor
    }
    AppProgressBar {
        objectName: "volumeBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        anchors.bottomMargin: 8
        value: root.usedShare
        contentSliderColor: root.isAlert ? UiStyle.accent2 : UiStyle.layer8
    }
}
