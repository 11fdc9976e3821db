import QtQuick 2.15
import "../Components"
import "../Style"

// The drives of the computer: model, interface and capacity of each.
Item {
    property var controller: null
    property var model: null

    Column {
        anchors.fill: parent
        spacing: 8
        HeaderText { text: qsTr("Drive Information") }
        Repeater {
            model: drivesModel
            delegate: AppPanel {
                width: parent.width
                height: 48
                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    x: 16
                    spacing: 24
                    NormalText { text: modelNumber; color: UiStyle.layer9 }
                    NormalText { text: interf }
                    NormalText {
                        text: capacity > 2147483648 ? (capacity / 2147483648).toFixed(2) + " TB"
                            : capacity > 2097152 ? (capacity / 2097152).toFixed(2) + " GB"
                            : (capacity / 2048).toFixed(2) + " MB"
                    }
                }
            }
        }
    }
}
