import QtQuick 2.15
import AppIcons 1.0
import "../Style"

// The result of a tool: a pass, warning or failure mark and the message.
Row {
    id: root
    property bool isSuccessful: true
    property bool isWarning: false
    property bool isInfo: false
    property string resultMessage
    property color textColor: UiStyle.layer7
    readonly property color markColor: isSuccessful ? UiStyle.statusPassColor : isWarning ? UiStyle.accent1 : UiStyle.statusFailedColor
    spacing: 8

    Rectangle {
        objectName: "statusMark"
        width: 22
        height: 22
        radius: 11
        visible: !root.isInfo
        color: "transparent"
        border.width: root.isSuccessful ? 2 : 0
        border.color: root.markColor
        anchors.verticalCenter: parent.verticalCenter
        Image {
            anchors.centerIn: parent
            source: IconTint.url(root.isSuccessful ? "qrc:/ui/asset/checkmark.svg" : "qrc:/ui/asset/exclaim.svg",
                                 root.markColor)
            width: root.isSuccessful ? 14 : 22
            height: root.isSuccessful ? 14 : 20
            sourceSize: Qt.size(width, height)
        }
    }

    Text {
        id: message
        objectName: "statusMessage"
        width: Math.min(implicitWidth, Math.max(0, (root.parent ? root.parent.width : root.width) - 30))
        anchors.verticalCenter: parent.verticalCenter
        text: root.resultMessage
        color: root.textColor
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.mediumTextFont
        maximumLineCount: 2
        wrapMode: Text.Wrap
        elide: Text.ElideMiddle

        MouseArea {
            id: hover
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.NoButton
        }
        AnchorsToolTip {
            text: root.resultMessage
            visible: hover.containsMouse && message.truncated
        }
    }
}
