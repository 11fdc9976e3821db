import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Components"
import "../Style"
import "../Components/SizeFormat.js" as Size

// One drive of the strip: model number, disk name, used space of the capacity.
ToolButton {
    id: root
    property var model: null
    readonly property real used: model ? model.totalUsedSpace : 0
    readonly property real size: model ? model.capacity : 0
    readonly property bool isAlert: size > 0 && Size.share(used, size) >= appSettings.usedSpaceThreshold / 100
    readonly property color textColor: checked ? "black" : "white"

    width: 316
    height: 80
    bottomPadding: 12
    // Checked is the strip's current row: the controller's selection decides it.
    checkable: false

    background: Rectangle {
        radius: 10
        color: root.checked ? UiStyle.highlightBackgroundColor : UiStyle.tagPanelBackgroundColor
        opacity: root.checked ? 0.7 : 1
    }
    contentItem: Item {
        Column {
            x: 16
            y: 16
            width: 240
            spacing: 6
            Item {
                width: parent.width
                height: 18
                Text {
                    objectName: "tagModel"
                    width: 140
                    text: root.model && root.model.modelNumber !== "" ? root.model.modelNumber : appSettings.NAStr
                    color: root.textColor
                    font.family: UiStyle.openSansFont
                    font.pixelSize: UiStyle.mediumTextFont
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                }
                Text {
                    objectName: "tagName"
                    anchors.right: parent.right
                    anchors.rightMargin: 6
                    text: root.model && root.model.nameDisk !== "" ? root.model.nameDisk : appSettings.NAStr
                    color: root.textColor
                    font.family: UiStyle.openSansFont
                    font.pixelSize: UiStyle.mediumTextFont
                    font.weight: Font.DemiBold
                }
            }
            Row {
                objectName: "tagSize"
                anchors.right: parent.right
                anchors.rightMargin: 6
                readonly property bool known: root.used > 0 || root.size > 0
                Text {
                    objectName: "tagUsed"
                    text: parent.known ? Size.amount(root.used) + " " + Size.unit(root.used) : appSettings.NAStr
                    color: root.checked ? "black" : root.isAlert ? UiStyle.redTextColor : UiStyle.greenTextColor
                    font.family: UiStyle.openSansFont
                    font.pixelSize: UiStyle.mediumTextFont
                }
                Text {
                    visible: parent.known
                    text: " / " + Size.amount(root.size) + " " + Size.unit(root.size)
                    color: root.textColor
                    font.family: UiStyle.openSansFont
                    font.pixelSize: UiStyle.mediumTextFont
                }
            }
        }
        Image {
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.top: parent.top
            anchors.topMargin: 6
            width: 28
            height: 38
            source: "qrc:/ui/asset/Disk.svg"
            sourceSize: Qt.size(28, 38)
        }
    }
}
