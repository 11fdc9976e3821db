import QtQuick 2.15
import "../Components"
import "../Style"

// A tool that does not serve the selected drive: its title and one notice.
PanelContainer {
    id: root
    property string notice
    height: 100

    Text {
        objectName: "toolNotice"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        y: 36 + (lineCount > 1 ? 24 : 8)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        text: root.notice
        color: UiStyle.accent1
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.largeTextFont
    }
}
