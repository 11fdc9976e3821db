import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Style"

// A white tooltip with a triangle that points at its anchor: under or over the anchor
// (Qt.BottomEdge) or left of it (Qt.RightEdge).
ToolTip {
    id: root
    property Item anchorsItem: parent
    property int tipPosition: Qt.BottomEdge
    property int textFormat: Text.RichText
    property color tipTextColor: UiStyle.layer1
    property color tipBackgroundColor: UiStyle.layer9
    property string tipFontFamily: "Open Sans"
    property url triangleSource: "qrc:/ui/asset/Triangle.svg"

    // Where the anchor lies in the tooltip's parent (the anchor is usually that parent).
    readonly property point anchorPos: anchorsItem && parent ? anchorsItem.mapToItem(parent, 0, 0) : Qt.point(0, 0)
    readonly property bool anchorBelow: anchorPos.y > y

    delay: 300
    padding: 6
    y: tipPosition === Qt.RightEdge ? (parent ? (parent.height - height) / 2 : 0) : (parent ? parent.height + 6 : 0)
    x: tipPosition === Qt.RightEdge ? -width - 10 : (parent ? (parent.width - width) / 2 : 0)

    contentItem: Text {
        objectName: "toolTipText"
        text: root.text
        textFormat: root.textFormat
        color: root.tipTextColor
        font.family: root.tipFontFamily
        font.pixelSize: UiStyle.mediumTextFont
        wrapMode: Text.Wrap
        width: Math.min(implicitWidth, 300)
    }
    implicitWidth: Math.min(contentItem.implicitWidth, 300) + leftPadding + rightPadding
    implicitHeight: contentItem.contentHeight + topPadding + bottomPadding + 20

    background: Item {
        Rectangle {
            anchors.fill: parent
            radius: UiStyle.radius
            color: root.tipBackgroundColor
        }
        Image {
            objectName: "triangle"
            source: root.triangleSource
            width: 10
            height: 6
            sourceSize: Qt.size(10, 6)
            states: [
                State {
                    when: root.tipPosition === Qt.RightEdge
                    PropertyChanges {
                        target: triangle; rotation: -90
                        x: root.width - 2; y: (root.height - 6) / 2
                    }
                },
                State {
                    when: root.tipPosition === Qt.BottomEdge && root.anchorBelow
                    PropertyChanges {
                        target: triangle; rotation: 0
                        x: root.anchorPos.x - root.x + (root.parent ? root.parent.width / 2 : 0) - 5
                        y: root.height
                    }
                },
                State {
                    when: root.tipPosition === Qt.BottomEdge && !root.anchorBelow
                    PropertyChanges {
                        target: triangle; rotation: 180
                        x: root.anchorPos.x - root.x + (root.parent ? root.parent.width / 2 : 0) - 5
                        y: -6
                    }
                }
            ]
            id: triangle
        }
    }
}
