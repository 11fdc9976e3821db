import QtQuick 2.15
import "../Style"

// A half-circle gauge of a whole percentage; the placeholder stands in for 0 or less.
Item {
    id: root
    property int percentValue: 0
    property bool isAlert: false

    onPercentValueChanged: canvas.requestPaint()
    onIsAlertChanged: canvas.requestPaint()

    Text {
        objectName: "gaugePlaceholder"
        visible: root.percentValue <= 0
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 16
        anchors.verticalCenter: parent.verticalCenter
        height: 24
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        text: appSettings.NAStr
        color: UiStyle.downplayTextColor
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.mediumTextFont
        elide: Text.ElideRight
    }

    Canvas {
        id: canvas
        objectName: "gaugeCanvas"
        anchors.fill: parent
        visible: root.percentValue > 0
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        onPaint: {
            var ctx = getContext("2d")
            ctx.reset()
            var cx = width / 2, cy = height - 10, r = 0.26 * width
            // Core: the upper half disc, darkening towards the centre.
            var core = ctx.createLinearGradient(cx, cy, cx, cy - 70)
            core.addColorStop(0, "#0B0B0B")
            core.addColorStop(1, root.isAlert ? "#862928" : "#1C3613")
            ctx.beginPath()
            ctx.moveTo(cx - r, cy)
            ctx.arc(cx, cy, r, Math.PI, 0, false)
            ctx.closePath()
            ctx.fillStyle = core
            ctx.fill()
            // Track.
            ctx.lineWidth = 6
            ctx.beginPath()
            ctx.arc(cx, cy, r, Math.PI, 0, false)
            ctx.strokeStyle = "#313131"
            ctx.stroke()
            // Fill, clockwise from the left end.
            var fill = ctx.createLinearGradient(80, 0, 2 * r + 40, 0)
            fill.addColorStop(0, root.isAlert ? "#C76E70" : "#86AC79")
            fill.addColorStop(0.5, root.isAlert ? "#FF3D41" : "#5DDD32")
            fill.addColorStop(1, root.isAlert ? "#FF3D41" : "#5DDD32")
            var end = (Math.min(root.percentValue, 100) / 100 * 180 - 180) * Math.PI / 180
            ctx.beginPath()
            ctx.arc(cx, cy, r, Math.PI, end, false)
            ctx.strokeStyle = fill
            ctx.stroke()
            // The number.
            var text = root.percentValue + "%"
            ctx.font = "bold " + Math.round(0.1 * width) + "px sans-serif"
            ctx.fillStyle = root.isAlert ? "#EA3B3D" : "#5DDD32"
            var numberWidth = ctx.measureText(String(root.percentValue)).width
            ctx.fillText(text, cx - numberWidth / 1.5, height / 1.3)
        }
    }
}
