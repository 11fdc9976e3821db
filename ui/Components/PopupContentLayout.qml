import QtQuick 2.15
import "../Style"

// The frame of every dialog in appPopup: a header with the title and a close icon, and a body.
Item {
    id: root
    property string title
    property bool showCloseBtn: true
    readonly property int headerHeight: 40
    default property alias content: body.data
    // The height the body's content needs: its texts, the buttons below them and their margins.
    // The dialog grows to it (never below the host's own size), so that a long text, a drive's
    // 40-character model or a larger font, does not run under the buttons or out of the dialog.
    // 0: the dialog sizes itself.
    property real bodyNeededHeight: 0
    signal closeClicked

    function fitPopup() {
        if (bodyNeededHeight <= 0 || typeof appPopup === "undefined" || !appPopup)
            return
        // Only ever grows while open: the host takes its own size back when it closes.
        appPopup.height = Math.max(appPopup.height, appPopup.defaultHeight, Math.ceil(headerHeight + bodyNeededHeight))
    }
    onBodyNeededHeightChanged: fitPopup()
    Component.onCompleted: fitPopup()

    Rectangle {
        id: header
        objectName: "popupHeader"
        width: parent.width
        height: root.headerHeight
        radius: UiStyle.radius
        color: UiStyle.layer6
        // Square lower corners: only the top ones are rounded.
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: UiStyle.radius
            color: parent.color
        }
        Text {
            objectName: "popupTitle"
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.right: closeIcon.left
            anchors.verticalCenter: parent.verticalCenter
            text: root.title
            color: UiStyle.layer9
            font.family: UiStyle.openSansFont
            font.pixelSize: UiStyle.titleTextPopupFont
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }
        AppIcon {
            id: closeIcon
            objectName: "popupClose"
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            iconSize: 12
            iconSource: "qrc:/ui/asset/Icon_Close-01-01.svg"
            visible: root.showCloseBtn
            onClicked: {
                root.closeClicked()
                appPopup.close()
            }
        }
    }
    Rectangle {
        id: body
        objectName: "popupBody"
        anchors.top: header.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        radius: UiStyle.radius
        color: UiStyle.layer5
        Rectangle {
            anchors.top: parent.top
            width: parent.width
            height: UiStyle.radius
            color: parent.color
        }
    }
}
