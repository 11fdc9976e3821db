import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Style"

Switch {
    id: root
    implicitWidth: 24 + leftPadding + rightPadding
    implicitHeight: 16
    indicator: Rectangle {
        objectName: "track"
        implicitWidth: 24
        implicitHeight: 8
        x: root.leftPadding
        y: (root.height - height) / 2
        radius: 8
        color: root.enabled ? UiStyle.layer7 : UiStyle.layer4

        Rectangle {
            objectName: "knob"
            width: 12
            height: 12
            radius: 8
            anchors.verticalCenter: parent.verticalCenter
            x: root.checked ? parent.width - width : 0
            color: !root.enabled ? UiStyle.layer5 : root.checked ? UiStyle.accent1 : UiStyle.layer8
        }
    }
    contentItem: Item {}
}
