import QtQuick 2.15
import "../Components"
import "../Style"
import "../Components/SizeFormat.js" as Size

// One partition as a card: name, used space on its bar (or the size of an unsupported one),
// its state and its BitLocker state. Partitions that hold no data take no space.
Item {
    id: root
    property bool shown: isDataPartition || isUnsupportedParition
    // The compact card of the disk clone's partition list (every partition, checkable).
    property bool isHideExtraInfo: false
    property var list: null
    property alias card: compact.item
    visible: shown || isHideExtraInfo
    // A shown card: 272 and its 8-pixel gap, then the list's 1-pixel gap.
    width: isHideExtraInfo ? (list ? list.width : 558) : shown ? 280 + 1 : 0
    height: isHideExtraInfo ? 78 : 136

    Loader {
        id: compact
        anchors.fill: parent
    }
    Component.onCompleted: {
        if (isHideExtraInfo)
            compact.setSource("ClonePartitionCard.qml", {"list": root.list})
    }

    Rectangle {
        visible: !root.isHideExtraInfo
        width: 272
        height: 136
        radius: 10
        color: UiStyle.layer2

        Column {
            x: 16
            y: 8
            width: 272 - 32
            spacing: 8
            Text {
                objectName: "partitionName"
                width: 212
                text: volumeName !== "" ? volumeName : partitionName
                color: UiStyle.layer9
                font.family: UiStyle.openSansFont
                font.pixelSize: UiStyle.mediumTextFont
                font.bold: true
                elide: Text.ElideRight
            }
            Rectangle {
                visible: !isUnsupportedParition
                width: parent.width
                height: 24
                radius: 4
                color: "#313131"
                Rectangle {
                    height: parent.height
                    radius: 4
                    width: parent.width * Math.max(0, Math.min(1, Size.share(usedSpace, volume)))
                    gradient: Gradient {
                        orientation: Gradient.Horizontal
                        GradientStop { position: 0; color: root.enabled ? "#345266" : "#28404F" }
                        GradientStop { position: 1; color: root.enabled ? "#3BB1FF" : "#2775A8" }
                    }
                }
                Text {
                    objectName: "partitionUsage"
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    text: Size.text(usedSpace) + " / " + Size.text(volume) + " " + fileSystem
                    color: UiStyle.layer9
                    font.family: UiStyle.openSansFont
                    font.pixelSize: UiStyle.mediumTextFont
                }
            }
            Text {
                objectName: "partitionSize"
                visible: isUnsupportedParition
                text: Size.text(volume) + " " + fileSystem
                color: UiStyle.layer9
                font.family: UiStyle.openSansFont
                font.pixelSize: UiStyle.mediumTextFont
            }
            Text {
                objectName: "partitionState"
                width: parent.width
                text: isUnsupportedParition ? qsTr("Unsupported format") : qsTr("Healthy") + " (" + description + ")"
                color: UiStyle.downplayTextColor
                font.family: UiStyle.openSansFont
                font.pixelSize: UiStyle.mediumTextFont
                elide: Text.ElideRight
            }
            Text {
                objectName: "partitionBitLocker"
                text: isUnsupportedParition ? "" : bitLockerString
                color: "#FAC800"
                font.family: UiStyle.openSansFont
                font.pixelSize: UiStyle.mediumTextFont
            }
        }
    }
}
