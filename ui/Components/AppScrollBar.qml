import QtQuick 2.15
import QtQuick.Controls 2.15

ScrollBar {
    id: root
    implicitWidth: 4
    implicitHeight: 4
    padding: 0
    hoverEnabled: true
    contentItem: Rectangle {
        implicitWidth: 4
        implicitHeight: 4
        radius: 2
        color: "white"
        opacity: root.hovered || root.pressed ? 0.15 : 0
    }
}
