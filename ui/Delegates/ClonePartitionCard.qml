import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Components"
import "../Style"
import "../Components/SizeFormat.js" as Size

// One source partition of the disk clone: a compact card that is checked to copy the partition,
// and beside it what the clone does with it; a data partition can be enlarged up to the room the
// destination leaves.
Item {
    id: card
    property var list: null
    readonly property int row: index
    readonly property var info: clonePartitionInfo
    readonly property bool unsupported: isUnsupportedParition
    readonly property bool dataPartition: isDataPartition
    readonly property bool osPartition: isOsPartition
    readonly property bool resizable: dataPartition && !unsupported
    readonly property bool hasTarget: !!list && list.hasTarget
    readonly property bool blocked: !list || list.isBlocked
    readonly property bool cardEnabled: !blocked && (dataPartition || list.isAllowSelectSystemPartition || unsupported)
    property alias checked: box.checked
    // Megabytes: the partition's own size, and the largest size the destination leaves room for.
    readonly property int minValue: info ? Math.floor(info.capacity / 2048) : 0
    readonly property int maxValue: info ? Math.max(minValue, Math.floor(info.clonedMaxSize / 2048)) : 0
    signal sizedChanged

    // The value in the field goes to the partition's clone size.
    function apply() {
        const controller = list ? list.controller : null
        if (!controller)
            return
        controller.setSourcePartition(row)
        const p = controller.selectedPartition
        if (p)
            p.resize(sizeBox.value * 2048)
        sizedChanged()
        list.sizedChanged(row)
    }
    function resetSize(withTarget) {
        if (!resizable)
            return
        sizeBox.value = minValue
        if (withTarget)
            apply()
        if (withTarget && checked)
            recomputeMaximum()
    }
    // The free room on the destination plus the room this partition takes already, less 5 MB; an
    // enlargement of 100 MB or less is not offered.
    function recomputeMaximum() {
        if (!resizable || !info || !list || !list.controller)
            return
        const target = list.controller.targetDriveSelection
        if (!target)
            return
        const newMax = (target.capacity - list.controller.totalClonedVolume) + info.parrCapacityClone / 512 - 5 * 2048
        info.clonedMaxSize = newMax > info.capacity + 100 * 2048 ? newMax : info.capacity
        apply()
    }

    width: list ? list.width : 558
    height: 78

    Rectangle {
        id: face
        objectName: "cloneCardFace"
        width: 272
        height: 72
        radius: 10
        color: box.checked ? (card.cardEnabled ? UiStyle.layer8 : UiStyle.layer7) : UiStyle.layer2
        opacity: box.checked ? 0.7 : 1.0

        Text {
            objectName: "clonePartitionName"
            x: 16
            y: 8
            width: 272 - 32 - 28
            text: volumeName !== "" ? volumeName : partitionName
            color: UiStyle.layer9
            font.family: UiStyle.openSansFont
            font.pixelSize: UiStyle.mediumTextFont
            font.bold: true
            elide: Text.ElideRight
        }
        Rectangle {
            x: 16
            y: 36
            width: 272 - 32
            height: 24
            radius: 4
            color: "#313131"
            Rectangle {
                visible: !card.unsupported
                height: parent.height
                radius: 4
                width: parent.width * Math.max(0, Math.min(1, Size.share(usedSpace, volume)))
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: "#345266" }
                    GradientStop { position: 1; color: "#3BB1FF" }
                }
            }
            Text {
                objectName: "clonePartitionUsage"
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                text: card.unsupported ? Size.text(volume) + " " + fileSystem
                                       : Size.text(usedSpace) + " / " + Size.text(volume) + " " + fileSystem
                color: box.checked && !card.cardEnabled ? UiStyle.layer8 : "white"
                font.family: UiStyle.openSansFont
                font.pixelSize: UiStyle.mediumTextFont
            }
        }
        MouseArea {
            id: cardArea
            objectName: "cloneCardArea"
            anchors.fill: parent
            hoverEnabled: true
            enabled: card.enabled
            cursorShape: card.cardEnabled ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: {
                if (card.cardEnabled)
                    box.checked = !box.checked
            }
        }
        AnchorsToolTip {
            objectName: "cloneCardTip"
            text: qsTr("The destination drive does not have enough space.")
            visible: cardArea.containsMouse && !card.cardEnabled && card.hasTarget
        }
        AppCheckBox {
            id: box
            objectName: "cloneCheck" + card.row
            anchors.right: parent.right
            anchors.rightMargin: 16
            y: 8
            width: 20
            height: 20
            padding: 2
            visible: card.hasTarget && !card.blocked
            checkable: card.cardEnabled
            enabled: card.cardEnabled
            ButtonGroup.group: card.list ? card.list.buttonGroup : null
            onEnabledChanged: {
                if (card.hasTarget && card.blocked)
                    box.checked = false
            }
            onCheckedChanged: {
                const controller = card.list ? card.list.controller : null
                if (!controller)
                    return
                controller.setSourcePartition(card.row)
                const p = controller.selectedPartition
                if (p)
                    p.setIsSelectedToClone(box.checked)
                if (box.checked)
                    card.list.selectedIndex(card.row, card.osPartition)
                else
                    card.list.unselectedIndex(card.row, card.osPartition)
                card.list.scanUnsupported(card.row, box.checked && card.unsupported)
            }
        }
    }

    Item {
        objectName: "cloneSidePanel"
        x: 272
        width: 286
        height: 72
        visible: box.checked
        Text {
            objectName: "cloneExplanation"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 36
            anchors.rightMargin: 2
            y: 8
            wrapMode: Text.WordWrap
            text: card.unsupported ? qsTr("This partition is an unsupported format. It can not be cloned.")
                : !card.dataPartition ? qsTr("This partition can be cloned.")
                : qsTr("This partition can be cloned and resized.")
            color: UiStyle.layer9
            font.family: UiStyle.openSansFont
            font.pixelSize: UiStyle.mediumTextFont
        }
        Row {
            id: sizeControls
            objectName: "cloneSizeControls"
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.horizontalCenterOffset: 18
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 12
            spacing: 32
            visible: card.resizable
            onVisibleChanged: {
                if (visible) {
                    sizeBox.value = card.minValue
                    if (card.hasTarget)
                        card.apply()
                }
            }
            IconButton {
                objectName: "cloneSizeMin"
                iconSource: "qrc:/ui/asset/chevron_down_double.svg"
                iconSize: 14
                enabled: sizeBox.value > sizeBox.from
                onClicked: {
                    sizeBox.value = sizeBox.from
                    card.apply()
                }
            }
            AppSpinBox {
                id: sizeBox
                objectName: "cloneSize"
                width: 100
                from: card.minValue
                to: card.maxValue
                value: card.minValue
                onActivated: card.apply()
                // "." alone is the minimum; a value within 1 GB of the maximum is the maximum.
                valueFromText: function (text, locale) {
                    if (text === "." || text === ",")
                        return sizeBox.from
                    const n = sizeBox.parse(text, locale)
                    if (isNaN(n))
                        return sizeBox.value
                    const v = Math.round(n * 1024)
                    if (v < sizeBox.from)
                        return sizeBox.from
                    if (v > sizeBox.to - 1024)
                        return sizeBox.to
                    return v
                }
            }
            Row {
                spacing: 4
                IconButton {
                    objectName: "cloneSizeMax"
                    iconSource: "qrc:/ui/asset/chevron_up_double.svg"
                    iconSize: 14
                    enabled: sizeBox.value < sizeBox.to
                    onClicked: {
                        sizeBox.value = sizeBox.to
                        card.apply()
                    }
                }
                Text {
                    width: 34
                    height: 24
                    verticalAlignment: Text.AlignVCenter
                    text: qsTr("GB")
                    color: UiStyle.layer9
                    font.family: UiStyle.openSansFont
                    font.pixelSize: UiStyle.mediumTextFont
                }
            }
        }
    }

    Component.onCompleted: box.checked = true
}
