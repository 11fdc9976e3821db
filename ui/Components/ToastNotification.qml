import QtQuick 2.15
import AppIcons 1.0
import "../Style"

// One notification: its icon and title in the type colour, its content view, and an exit icon.
Rectangle {
    id: root
    property var model: null
    property url exitBtnIconSource: "qrc:/ui/asset/Icon_Close-01-01.svg"
    property bool isTipHidden: false
    readonly property color typeColor: !model ? UiStyle.lightAccent4
        : model.type === 0 ? UiStyle.lightAccent1
        : model.type === 1 ? UiStyle.lightAccent2
        : model.type === 2 ? UiStyle.lightAccent3
        : UiStyle.lightAccent4
    signal clicked

    width: 460
    height: 54 + contentView.height
    radius: 4
    color: UiStyle.layer9
    clip: true

    Item {
        id: top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.topMargin: 6
        height: 22
        Image {
            id: icon
            objectName: "toastIcon"
            x: 16
            width: 22
            height: 22
            sourceSize: Qt.size(22, 22)
            source: root.model ? IconTint.url(root.model.icon, root.typeColor) : ""
        }
        Text {
            objectName: "toastTitle"
            anchors.left: icon.right
            anchors.leftMargin: 12
            anchors.right: exit.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: root.model ? root.model.title : ""
            color: UiStyle.layer1
            font.family: UiStyle.openSansFont
            font.pixelSize: UiStyle.largeTextFont
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }
        LightBGAppIcon {
            id: exit
            objectName: "toastExit"
            anchors.right: parent.right
            anchors.rightMargin: 18
            anchors.verticalCenter: parent.verticalCenter
            iconSize: 12
            iconSource: root.exitBtnIconSource
            onClicked: root.clicked()
        }
    }
    Loader {
        id: contentView
        objectName: "toastContent"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: top.bottom
        anchors.leftMargin: 50
        anchors.topMargin: 10
        anchors.rightMargin: 10
        source: root.model ? root.model.viewName : ""
        onLoaded: item.model = Qt.binding(function () { return root.model ? root.model.content : null })
    }
    Rectangle {
        objectName: "toastTip"
        visible: !root.isTipHidden
        width: 4
        height: parent.height
        color: root.typeColor
    }
}
