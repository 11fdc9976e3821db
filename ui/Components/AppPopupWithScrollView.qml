import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Style"

Popup {
    id: root
    property string title
    property string contentStr
    property bool showCloseBtn: true

    width: 480
    height: 368
    anchors.centerIn: Overlay.overlay
    modal: true
    padding: 0
    background: Rectangle {
        color: "white"
        radius: UiStyle.radius
    }

    Item {
        anchors.fill: parent
        Item {
            id: header
            width: parent.width
            height: 40
            Text {
                anchors.left: parent.left
                anchors.leftMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: root.title
                color: UiStyle.layer1
                font.family: UiStyle.openSansFont
                font.pixelSize: 16
                font.weight: Font.DemiBold
            }
            LightHeaderAppIcon {
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                iconSize: 12
                iconSource: "qrc:/ui/asset/Icon_Close-01-01.svg"
                visible: root.showCloseBtn
                onClicked: root.close()
            }
        }
        ScrollView {
            anchors.fill: parent
            anchors.topMargin: 40
            contentWidth: 460
            clip: true
            ScrollBar.vertical: AppScrollBar {}
            Text {
                width: 460
                leftPadding: 4
                text: root.contentStr
                textFormat: Text.RichText
                font.family: UiStyle.openSansFont
                font.pixelSize: 12
                wrapMode: Text.WordWrap
            }
        }
    }
}
