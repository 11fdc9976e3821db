import QtQuick 2.15
import "../Components"
import "../Style"

// Drive health: title, description and the gauge of the remaining life.
AppPanel {
    id: root
    property var model: null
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
    AppIcon {
        objectName: "healthInfo"
        anchors.left: title.right
        anchors.leftMargin: 6
        anchors.verticalCenter: title.verticalCenter
        iconSize: 14
        iconSource: "qrc:/ui/asset/info.svg"
        normalColor: "white"
        hoverColor: "white"
        pressColor: "white"
        tooltipTextFormat: Text.PlainText
        toolTipString: qsTr("Drive Health is determined by Remaining Life.\n- Bad (Red): Remaining Life <= %1%\n- Good (Green): Remaining Life > %1%")
                           .arg(appSettings.driveHealthThreshold)
    }
    TextWithTooltip {
        objectName: "healthDescription"
        anchors.top: title.bottom
        anchors.topMargin: 4
        x: 16
        width: root.width - 32
        height: 12
        text: root.model && root.model.description !== "" ? root.model.description : appSettings.NAStr
        color: UiStyle.downplayTextColor
    }
    SemiCircleSlider {
        objectName: "healthGauge"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.top: title.bottom
        anchors.topMargin: 20
        percentValue: root.model ? root.model.currentValue : 0
        isAlert: root.model ? root.model.isAlert : false
    }
}
