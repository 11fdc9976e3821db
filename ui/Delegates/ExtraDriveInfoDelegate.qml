import QtQuick 2.15
import "../Components"
import "../Style"

// Serial number and interface.
AppPanel {
    id: root
    property var model: null
    height: 96

    Grid {
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        columns: 2
        columnSpacing: 16
        NormalText { width: 80; text: qsTr("Serial Number"); color: UiStyle.layer9 }
        TextWithTooltip {
            objectName: "serialText"
            width: 220
            text: root.model && root.model.serial !== "" ? root.model.serial : appSettings.NAStr
        }
        NormalText { width: 80; text: qsTr("Interface"); color: UiStyle.layer9 }
        TextWithTooltip {
            objectName: "specText"
            width: 220
            text: root.model && root.model.specVersion !== "" ? root.model.specVersion : appSettings.NAStr
        }
    }
}
