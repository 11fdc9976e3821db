import QtQuick 2.15
import QtCharts 2.3
import QtGraphicalEffects 1.15
import AppIcons 1.0
import "../Components"
import "../Style"

// Temperature: the current value, its minimum and maximum, and the last 120 readings as a curve
// over a gradient.
AppPanel {
    id: root
    property var model: null
    readonly property bool hasDetails: model !== null && model !== undefined && model.currentValue > 0
                                       && model.currentValue < 200
    readonly property color statusColor: model && model.isAlert ? "#FF3D41" : "#F08E33"
    readonly property int pointCount: 120
    property bool seriesFilled: false

    width: 224
    height: 152

    Text {
        id: title
        x: 16
        y: 12
        text: root.model ? root.model.titleModel : qsTr("Title")
        color: UiStyle.layer9
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.largeTextFont
    }
    Row {
        id: valueRow
        anchors.top: title.bottom
        anchors.topMargin: 4
        x: 16
        spacing: 4
        Text {
            objectName: "temperatureValue"
            text: root.hasDetails ? root.model.currentValue + " °C" : appSettings.NAStr
            color: root.hasDetails ? root.statusColor : UiStyle.downplayTextColor
            font.family: UiStyle.openSansFont
            font.pixelSize: root.hasDetails ? UiStyle.largeTextFont : UiStyle.mediumTextFont
        }
        Item {
            visible: root.hasDetails
            width: 16
            height: 16
            anchors.verticalCenter: parent.verticalCenter
            Image {
                anchors.fill: parent
                source: root.model ? IconTint.url(root.model.iconModel, root.statusColor) : ""
                sourceSize: Qt.size(16, 16)
            }
        }
    }
    Row {
        id: rangeRow
        objectName: "temperatureRange"
        visible: root.hasDetails
        anchors.top: valueRow.bottom
        anchors.topMargin: 4
        x: 16
        spacing: 8
        TextIcon {
            objectName: "temperatureMin"
            imgSrc: "qrc:/ui/asset/min.svg"
            text: root.model ? root.model.minValue : 25
        }
        TextIcon {
            objectName: "temperatureMax"
            imgSrc: "qrc:/ui/asset/max.svg"
            text: root.model ? root.model.maxValue : 50
        }
    }

    Item {
        id: chartArea
        objectName: "temperatureChart"
        visible: root.hasDetails
        anchors.top: rangeRow.bottom
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 4

        // Under the plot area only: the chart's own margins stay dark.
        LinearGradient {
            id: glow
            x: chart.x + chart.plotArea.x
            y: chart.y + chart.plotArea.y
            width: chart.plotArea.width
            height: chart.plotArea.height
            opacity: 0
            start: Qt.point(0, 0)
            end: Qt.point(0, 60)
            gradient: Gradient {
                GradientStop { position: 0; color: root.model && root.model.isAlert ? "#59FF3D41" : "#59FF8900" }
                GradientStop { position: 1; color: root.model && root.model.isAlert ? "#00FF3D41" : "#00FF8900" }
            }
        }
        ChartView {
            id: chart
            anchors.fill: parent
            legend.visible: false
            backgroundColor: "transparent"
            backgroundRoundness: 0
            plotAreaColor: "transparent"
            margins.top: 0
            margins.bottom: 0
            margins.left: 0
            margins.right: 0
            antialiasing: true

            ValueAxis {
                id: axisX
                min: 0
                max: root.pointCount - 1
                visible: false
            }
            ValueAxis {
                id: axisY
                min: root.model ? root.model.minValue - 3 : 0
                max: root.model ? root.model.maxValue + 1 : 100
                visible: false
            }
            // Everything above the curve is masked, so that the gradient shows only under it.
            AreaSeries {
                axisX: axisX
                axisY: axisY
                color: UiStyle.tagPanelBackgroundColor
                borderColor: UiStyle.tagPanelBackgroundColor
                borderWidth: 1
                upperSeries: LineSeries { id: upper }
                lowerSeries: LineSeries { id: lower }
            }
            LineSeries {
                id: line
                objectName: "temperatureLine"
                axisX: axisX
                axisY: axisY
                width: 2
                capStyle: Qt.RoundCap
                color: root.model && root.model.isAlert ? "#FFFF3D41" : "#FFFF8900"
            }
        }
    }

    // The readings at x 0..119; the first model appends the points, later ones replace them.
    function fill() {
        if (!root.model)
            return
        var values = root.model.listValue || []
        for (var x = 0; x < root.pointCount; ++x) {
            var v = x < values.length ? values[x] : 0
            if (!root.seriesFilled) {
                upper.append(x, 100)
                lower.append(x, v)
                line.append(x, v)
            } else {
                upper.replace(x, upper.at(x).y, x, 100)
                lower.replace(x, lower.at(x).y, x, v)
                line.replace(x, line.at(x).y, x, v)
            }
        }
        root.seriesFilled = true
    }
    // The last point of the curve (tests read the chart through it).
    function lastPoint() { return line.count > 0 ? line.at(line.count - 1).y : NaN }
    function firstPoint() { return line.count > 0 ? line.at(0).y : NaN }

    onModelChanged: fill()
    Component.onCompleted: fill()
    Connections {
        target: root.model
        ignoreUnknownSignals: true
        function onDataChanged() {
            glow.opacity = 1
            root.fill()
        }
    }
}
