import QtQuick 2.15

AnimatedImage {
    width: 100
    height: 100
    anchors.centerIn: parent
    source: "qrc:/ui/asset/gifFile/DualRing-1s-200px.gif"
    speed: 1.0
    playing: visible
}
