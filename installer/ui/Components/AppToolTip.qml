import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Style"

// A white box with black wrapped text, at most 300 wide, and a small triangle pointing up at its item.
ToolTip {
    id: tip
    delay: 1200
    y: parent ? parent.height + 6 : 0
    font.family: UiStyle.openSansFont
    font.pixelSize: UiStyle.mediumTextFont
    contentItem: Text {
        text: tip.text
        font: tip.font
        color: "black"
        wrapMode: Text.Wrap
        width: Math.min(300, implicitWidth)
    }
    background: Rectangle {
        color: "white"
        radius: UiStyle.radius
        implicitWidth: Math.min(300, tip.contentItem.implicitWidth + 16)
        Image {
            source: "qrc:/ui/asset/Triangle.svg"
            width: 12
            height: 6
            anchors.bottom: parent.top
            x: 8
        }
    }
}
