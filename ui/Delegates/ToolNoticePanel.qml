import QtQuick 2.15
import "../Components"
import "../Style"

// A tool that does not serve the selected drive: its title and one notice.
PanelContainer {
    id: root
    property string notice
    // Below the drive's name, however many lines the name and the notice take.
    height: Math.max(100, noticeText.y + noticeText.height + 16)

    Text {
        id: noticeText
        objectName: "toolNotice"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        y: root.subtitleBottom + (lineCount > 1 ? 8 : 12)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        text: root.notice
        color: UiStyle.accent1
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.largeTextFont
    }
}
