import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Style"

// The disk-clone destination list: the source drive (the controller's selected drive) and rows
// without text are hidden.
ComboBox {
    id: root
    property var controller: null
    readonly property int sourceIndex: controller ? controller.driveSelectionIndex : -1

    implicitHeight: 24

    // A row reads "Disk N - model" as the source does: two drives of one model differ only by
    // their number. A row without a model has no text (and is hidden).
    function rowText(i) {
        var t = textAt(i)
        if (t === undefined || t === null || String(t) === "")
            return ""
        // A destination row is the drive list's row i, which is the drive's disk number. (The
        // row's drive object is not fetched: an object handed to QML without a parent becomes the
        // engine's, which would delete it under its model.)
        return qsTranslate("DriveModel", "Disk %1").arg(i) + " - " + String(t)
    }
    function hiddenRowCount() {
        var n = 0
        for (var i = 0; i < count; ++i)
            if (i !== sourceIndex && rowText(i) === "")
                ++n
        return n
    }

    delegate: ItemDelegate {
        id: row
        objectName: "comboRow" + index
        readonly property bool hiddenRow: index === root.sourceIndex || root.rowText(index) === ""
        width: root.width
        height: hiddenRow ? 0 : 24
        visible: !hiddenRow
        hoverEnabled: true
        padding: 0
        contentItem: Text {
            objectName: "comboRowText"
            leftPadding: 8
            text: root.rowText(index)
            color: UiStyle.layer1
            opacity: row.hovered ? 0.9 : 1.0
            font.family: UiStyle.openSansFont
            font.pixelSize: UiStyle.mediumTextFont
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        background: Rectangle {
            color: row.hovered ? UiStyle.layer8 : UiStyle.layer9
        }
    }

    indicator: Image {
        objectName: "chevron"
        source: "qrc:/ui/asset/chevron_down.svg"
        sourceSize: Qt.size(12, 12)
        anchors.top: parent.top
        anchors.topMargin: 6
        anchors.right: parent.right
        anchors.rightMargin: 8
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: root.popup.visible ? root.popup.close() : root.popup.open()
        }
    }

    contentItem: Text {
        objectName: "comboText"
        leftPadding: 10
        text: root.currentIndex === root.sourceIndex ? qsTr("Select a device") : root.rowText(root.currentIndex)
        color: UiStyle.layer9
        font.family: UiStyle.openSansFont
        font.pixelSize: UiStyle.mediumTextFont
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        color: UiStyle.enabledButtonBackgroundColor
        radius: UiStyle.radius
    }

    popup: Popup {
        objectName: "comboPopup"
        y: root.height + 2
        width: root.width
        padding: 0
        onAboutToShow: height = Math.max(0, root.count - 1 - root.hiddenRowCount()) * 24
        contentItem: ListView {
            objectName: "comboList"
            clip: true
            implicitHeight: contentHeight
            model: root.popup.visible ? root.delegateModel : null
            currentIndex: root.highlightedIndex
        }
        background: Rectangle {
            color: "white"
            radius: UiStyle.radius
        }
    }

    Connections {
        target: root.controller
        ignoreUnknownSignals: true
        function onDriveSelectionChanged(index) {
            root.currentIndex = index
        }
    }
}
