import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Components"
import "../Style"

// The attribute table: seven columns, or five without threshold and worst (`compact`). The
// header does not sort.
Item {
    id: root
    property var tableModel: null
    property bool compact: false
    // Said in place of the rows when there are none (a drive that reports no attributes).
    property string emptyText
    readonly property var titles: ["", qsTr("ID"), qsTr("Attribute"), qsTr("Current Value"), qsTr("Threshold"),
        qsTr("Worst"), qsTr("Raw Value")]
    readonly property var roles: ["status", "id", "attribute", "currentV", "threshold", "worst", "rawV"]
    readonly property int rawWidth: Math.max(160, rawHeader.implicitWidth + 20)
    readonly property var widths: [24, 40,
        compact ? Math.max(1032 - 390, width - 390) : Math.max(1032 - 710, width - 710),
        160, compact ? 0 : 160, compact ? 0 : 160, rawWidth]

    function alignment(column) {
        return column === 1 ? Text.AlignHCenter : column === 2 ? Text.AlignLeft : Text.AlignRight
    }
    function statusColor(status) {
        return status === 2 ? UiStyle.statusInfoColor : status === 0 ? UiStyle.statusPassColor : UiStyle.statusFailedColor
    }

    Text {
        id: rawHeader
        visible: false
        text: root.titles[6]
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.mediumTextFont
        font.bold: true
    }

    Rectangle {
        id: header
        objectName: "smartHeader"
        width: parent.width
        height: 40
        color: UiStyle.tagPanelBackgroundColor
        Row {
            anchors.fill: parent
            Repeater {
                model: 7
                delegate: Item {
                    objectName: "smartHeaderCell" + index
                    width: root.widths[index]
                    height: 40
                    visible: width > 0
                    Rectangle {
                        visible: index > 0
                        width: 1
                        height: parent.height
                        color: UiStyle.layer5
                    }
                    Text {
                        anchors.fill: parent
                        anchors.leftMargin: 10
                        anchors.rightMargin: 10
                        text: root.titles[index]
                        horizontalAlignment: root.alignment(index)
                        verticalAlignment: Text.AlignVCenter
                        color: UiStyle.layer9
                        font.family: UiStyle.openSansFont
                        font.pixelSize: UiStyle.mediumTextFont
                        font.bold: true
                        elide: Text.ElideRight
                    }
                }
            }
        }
    }

    Text {
        objectName: "smartEmpty"
        anchors.top: header.bottom
        anchors.topMargin: 24
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        visible: rows.count === 0 && root.emptyText !== ""
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        text: root.emptyText
        color: UiStyle.layer8
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.largeTextFont
    }

    ListView {
        id: rows
        objectName: "smartRows"
        anchors.top: header.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: root.tableModel
        ScrollBar.vertical: AppScrollBar {}
        delegate: Rectangle {
            id: rowItem
            objectName: "smartRow" + index
            width: rows.width
            height: 29
            color: UiStyle.layer3
            readonly property var values: [model.status, model.id, model.attribute, model.currentV, model.threshold, model.worst, model.rawV]
            Row {
                anchors.fill: parent
                Repeater {
                    model: 7
                    delegate: Item {
                        objectName: "smartCell" + index
                        width: root.widths[index]
                        height: 29
                        visible: width > 0
                        Rectangle {
                            objectName: "statusDot"
                            visible: index === 0
                            anchors.centerIn: parent
                            width: 16
                            height: 16
                            radius: 8
                            color: root.statusColor(rowItem.values[0])
                        }
                        Text {
                            visible: index > 0
                            anchors.fill: parent
                            // The 40-pixel ID column centres its number over the whole cell, so
                            // that three digits (the NVMe fields' ids) are not cut short.
                            anchors.leftMargin: index === 1 ? 0 : 10
                            anchors.rightMargin: index === 1 ? 0 : 10
                            text: index > 0 && rowItem.values[index] !== undefined ? rowItem.values[index] : ""
                            horizontalAlignment: root.alignment(index)
                            verticalAlignment: Text.AlignVCenter
                            color: UiStyle.layer9
                            font.family: UiStyle.openSansFont
                            font.pixelSize: UiStyle.mediumTextFont
                            elide: Text.ElideRight
                        }
                    }
                }
            }
        }
    }
}
