import QtQuick 2.15
import QtQuick.Controls 2.15
import AppIcons 1.0
import "../Style"

// A left click emits clicked and then toggles checked, whatever the tri-state rule would give:
// a partly checked box becomes checked.
CheckBox {
    id: root
    property color contentColor: enabled ? UiStyle.layer9 : UiStyle.layer6
    // A choice stays readable on a box that takes no clicks (a screen locked while a tool runs):
    // its mark is dimmed, not drawn in the box's own grey.
    property color markColor: enabled ? contentColor : UiStyle.layer8
    property bool isOnPopup: false
    // A box on a background of its own grey (a table header) needs an outline to be seen.
    property color indicatorBorderColor: "transparent"

    indicator: Rectangle {
        objectName: "indicator"
        implicitWidth: 16
        implicitHeight: 16
        x: root.leftPadding
        y: (root.height - height) / 2
        radius: UiStyle.radius
        color: root.checkable && root.enabled ? UiStyle.layer6 : (root.isOnPopup ? UiStyle.layer4 : UiStyle.layer5)
        border.width: 1
        border.color: root.indicatorBorderColor

        // A tick when checked and a small square when partly checked: a filled square alone read
        // as a lighter or darker box rather than as a choice made.
        Item {
            objectName: "mark"
            anchors.fill: parent
            visible: root.checkState !== Qt.Unchecked
            Rectangle {
                anchors.centerIn: parent
                width: 8
                height: 8
                radius: 2
                color: root.markColor
                visible: root.checkState === Qt.PartiallyChecked
            }
            Image {
                objectName: "tick"
                anchors.centerIn: parent
                width: 12
                height: 12
                sourceSize: Qt.size(12, 12)
                source: IconTint.url("qrc:/ui/asset/checkmark.svg", root.markColor)
                visible: root.checkState === Qt.Checked
            }
        }
    }

    contentItem: Text {
        leftPadding: root.indicator.width + root.spacing
        text: root.text
        color: root.contentColor
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.mediumTextFont
        verticalAlignment: Text.AlignVCenter
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        cursorShape: Qt.PointingHandCursor
        enabled: root.enabled
        onClicked: {
            if (mouse.button !== Qt.LeftButton)
                return
            root.clicked()
            root.checked = !root.checked
        }
    }
}
