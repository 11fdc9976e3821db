import QtQuick 2.15
import "../Style"

Item {
    Rectangle {
        anchors.fill: parent
        radius: 4
        color: UiStyle.tagPanelBackgroundColor
    }
}
