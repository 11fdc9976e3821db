import QtQuick 2.15

Rectangle {
    property int borderWidth: 1
    property color borderColor: "#4B4B4C"
    anchors.fill: parent
    radius: 7
    color: borderColor

    Rectangle {
        anchors.fill: parent
        anchors.margins: parent.borderWidth
        radius: parent.radius
        color: "#1F1F1F"
    }
}
