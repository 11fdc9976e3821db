import QtQuick 2.15

// The footer every page puts its main buttons in: 80 high, buttons from the right, 32 from the edge.
Item {
    default property alias buttons: row.data
    anchors.left: parent.left
    anchors.right: parent.right
    anchors.bottom: parent.bottom
    height: 80
    Row {
        id: row
        anchors.right: parent.right
        anchors.rightMargin: 32
        anchors.verticalCenter: parent.verticalCenter
        layoutDirection: Qt.RightToLeft
        spacing: 16
    }
}
