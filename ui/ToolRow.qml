import QtQuick 2.15
import AppIcons 1.0
import "Components"
import "Style"

// One side-bar row: an optional icon and the tool's name.
Item {
    id: row
    property string label
    property string icon
    property bool current: false
    signal clicked

    Row {
        anchors.left: parent.left
        anchors.leftMargin: 20
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        Item {
            width: 20
            height: 20
            visible: row.icon !== ""
            Image {
                anchors.fill: parent
                source: IconTint.url(row.icon, row.current ? UiStyle.highlightTextColor : UiStyle.downplayTextColor)
                sourceSize: Qt.size(20, 20)
            }
        }
        Text {
            objectName: "toolLabel"
            text: row.label
            font.family: UiStyle.openSansFont
            font.pixelSize: UiStyle.largeTextFont
            elide: Text.ElideRight
            color: !row.enabled ? UiStyle.layer6 : row.current ? UiStyle.highlightTextColor
                 : mouse.containsMouse ? UiStyle.layer8 : UiStyle.downplayTextColor
        }
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: row.clicked()
    }
}
