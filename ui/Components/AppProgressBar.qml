import QtQuick 2.15
import "../Style"

// A 4-pixel progress track under an optional text row (title, description, percentage).
Item {
    id: root
    property real value: 0
    property string title
    property string description
    property color titleColor: UiStyle.layer8
    property color contentSliderColor: UiStyle.layer8
    property bool isTextDisplay: false
    property bool isProgressTextDisplay: false
    property int numberFixed: 0
    readonly property string percentText: (isProgressTextDisplay ? qsTr("Progressing") + ": " : "")
                                          + (value * 100).toFixed(numberFixed) + "%"

    implicitHeight: isTextDisplay ? 36 : 12

    Item {
        id: textRow
        visible: root.isTextDisplay
        width: parent.width
        height: 24
        Text {
            objectName: "progressTitle"
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            text: root.title
            color: root.titleColor
            font.family: UiStyle.openSansFont
            font.pixelSize: UiStyle.mediumTextFont
        }
        Text {
            objectName: "progressDescription"
            anchors.centerIn: parent
            text: root.description
            color: root.titleColor
            font.family: UiStyle.openSansFont
            font.pixelSize: UiStyle.mediumTextFont
        }
        Text {
            objectName: "progressPercent"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(34, implicitWidth)
            horizontalAlignment: Text.AlignRight
            text: root.percentText
            color: root.titleColor
            font.family: UiStyle.openSansFont
            font.pixelSize: UiStyle.mediumTextFont
        }
    }

    Rectangle {
        objectName: "progressTrack"
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 4
        width: parent.width
        height: 4
        radius: 8
        color: UiStyle.layer6
        Rectangle {
            objectName: "progressFill"
            height: parent.height
            radius: 8
            width: Math.max(0, Math.min(root.value, 1)) * parent.width
            color: root.contentSliderColor
        }
    }
}
