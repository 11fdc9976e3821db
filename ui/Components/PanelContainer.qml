import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Style"

Control {
    id: root
    property string title
    property string subtitle
    property string tooltipString
    // Where the title block ends: what a panel shows below its subtitle starts from here.
    readonly property real subtitleBottom: subtitleText.y + subtitleText.height

    background: Rectangle {
        radius: 4
        color: UiStyle.layer3
    }

    Text {
        id: titleText
        objectName: "panelTitle"
        x: 16
        y: 8
        width: Math.min(implicitWidth, root.width - 16 - 26)
        text: root.title
        color: UiStyle.layer9
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.largeTextFont
        font.weight: Font.DemiBold
        wrapMode: Text.Wrap
    }
    AppIcon {
        objectName: "panelInfo"
        anchors.left: titleText.right
        anchors.leftMargin: 6
        anchors.verticalCenter: titleText.verticalCenter
        iconSize: 14
        iconSource: "qrc:/ui/asset/info.svg"
        normalColor: "white"
        hoverColor: "white"
        pressColor: "white"
        toolTipString: root.tooltipString
        visible: root.tooltipString !== ""
    }
    Text {
        id: subtitleText
        objectName: "panelSubtitle"
        x: 16
        y: 36
        width: root.width - 32
        text: root.subtitle
        color: UiStyle.layer7
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.mediumTextFont
        wrapMode: Text.Wrap
    }
}
