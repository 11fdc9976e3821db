import QtQuick 2.15
import "../Style"

// Title at the left, description in the middle, the percentage at the right; a 4-high bar.
Item {
    id: root
    property string title
    property string description
    property real value: 0
    implicitHeight: 28

    Text {
        objectName: "progressTitle"
        anchors.left: parent.left
        anchors.top: parent.top
        text: root.title
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.mediumTextFont
        color: UiStyle.layer8
    }
    Text {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        text: root.description
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.mediumTextFont
        color: UiStyle.layer8
    }
    Text {
        objectName: "progressPercent"
        anchors.right: parent.right
        anchors.top: parent.top
        width: 34
        horizontalAlignment: Text.AlignRight
        text: (root.value * 100).toFixed(0) + "%"
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.mediumTextFont
        color: UiStyle.layer8
    }
    Rectangle {
        objectName: "progressTrack"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 4
        radius: UiStyle.appProgressBarRadius
        color: UiStyle.layer6
        Rectangle {
            objectName: "progressFill"
            height: parent.height
            radius: parent.radius
            width: root.value >= 1 ? parent.width : parent.width * Math.max(0, root.value)
            color: UiStyle.layer8
        }
    }
}
