import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Components"
import "../Style"

// The drive's self-test log: one row per entry. The header does not sort.
PanelContainer {
    id: root
    property var logModel: null
    title: qsTr("Drive Self-Test Log")
    subtitle: qsTr("Number of entries in self-test log %1%2%3").arg("<font color=\"#5DDD32\">")
                  .arg(root.logModel ? root.logModel.numberLog : appSettings.NAStr).arg("</font></a>")

    readonly property var titles: [qsTr("#"), qsTr("Type"), qsTr("Status"), qsTr("Status Code"), qsTr("Failed Segment"),
        qsTr("Power on Hours"), qsTr("LBA of first error")]
    readonly property real tableWidth: width - 32
    function headerWidth(i) { return measure.itemAt(i) ? measure.itemAt(i).implicitWidth : 0 }
    readonly property var widths: [46, Math.max(140, headerWidth(1)), Math.max(200, tableWidth - 752, headerWidth(2)),
        Math.max(140, headerWidth(3)), 140, Math.max(140, headerWidth(5) + 20), Math.max(140, headerWidth(6) + 20)]

    Repeater {
        id: measure
        model: 7
        delegate: Text {
            visible: false
            text: root.titles[index]
            font.family: UiStyle.openSansFont
            font.pixelSize: UiStyle.mediumTextFont
            font.bold: true
        }
    }

    Flickable {
        anchors.fill: parent
        anchors.topMargin: 72
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.bottomMargin: 12
        contentWidth: Math.max(width, widths.reduce(function (a, b) { return a + b }, 0))
        contentHeight: height
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.horizontal: AppScrollBar {}
        readonly property var widths: root.widths

        Rectangle {
            id: header
            width: parent.width
            height: 40
            color: UiStyle.tagPanelBackgroundColor
            Row {
                Repeater {
                    model: 7
                    delegate: Item {
                        objectName: "logHeaderCell" + index
                        width: root.widths[index]
                        height: 40
                        Rectangle { visible: index > 0; width: 1; height: parent.height; color: UiStyle.layer5 }
                        Text {
                            anchors.fill: parent
                            anchors.leftMargin: 10
                            anchors.rightMargin: 10
                            text: root.titles[index]
                            horizontalAlignment: index < 3 ? Text.AlignLeft : Text.AlignRight
                            verticalAlignment: Text.AlignVCenter
                            color: UiStyle.layer9
                            font.family: UiStyle.openSansFont
                            font.pixelSize: UiStyle.mediumTextFont
                            font.bold: true
                        }
                    }
                }
            }
        }
        ListView {
            objectName: "logRows"
            anchors.top: header.bottom
            anchors.bottom: parent.bottom
            width: parent.width
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: root.logModel
            ScrollBar.vertical: AppScrollBar {}
            delegate: Rectangle {
                id: logRow
                objectName: "logRow" + index
                width: ListView.view.width
                height: 24
                color: UiStyle.layer3
                readonly property var values: [model.rowIndex, model.type, model.status, model.statusCode,
                    model.failedSegment, model.powerOnHours, model.firstErrLBA]
                Row {
                    Repeater {
                        model: 7
                        delegate: Text {
                            objectName: "logCell" + index
                            width: root.widths[index]
                            height: 24
                            leftPadding: 10
                            rightPadding: 10
                            text: logRow.values[index] !== undefined ? logRow.values[index] : ""
                            horizontalAlignment: index < 3 ? Text.AlignLeft : Text.AlignRight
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
