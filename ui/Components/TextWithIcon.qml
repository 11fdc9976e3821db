import QtQuick 2.15
import "../Style"

// A text followed, 10 pixels after its last character, by an information icon with a tooltip.
Item {
    id: root
    property string textString
    property string toolTipString
    property color textColor: UiStyle.layer9
    property int sizeIcon: 12
    readonly property real contentTextWidth: label.implicitWidth + 24

    implicitWidth: contentTextWidth
    implicitHeight: Math.max(label.implicitHeight, sizeIcon)

    Text {
        id: label
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.rightMargin: 20
        anchors.verticalCenter: parent.verticalCenter
        text: root.textString
        color: root.textColor
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.mediumTextFont
        font.weight: Font.Normal
        elide: Text.ElideRight
    }

    AppIcon {
        objectName: "infoIcon"
        x: label.x + Math.min(label.contentWidth, label.width) + 10
        anchors.verticalCenter: parent.verticalCenter
        iconSource: "qrc:/ui/asset/info.svg"
        iconSize: root.sizeIcon
        normalColor: "white"
        hoverColor: "white"
        pressColor: "white"
        toolTipString: root.toolTipString
    }
}
