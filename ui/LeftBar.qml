import QtQuick 2.15
import "Components"
import "Style"

// The tool side bar: the rows of the tool list model in their groups, Settings at the foot.
Item {
    id: bar
    property var model: null
    property var controller: null
    // Bumped on every reset of the model: the footer's label reads the model directly.
    property int modelRevision: 0

    ListView {
        id: list
        objectName: "toolList"
        anchors.fill: parent
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        anchors.rightMargin: 20
        spacing: 8
        boundsBehavior: Flickable.StopAtBounds
        model: bar.model
        currentIndex: 0
        section.property: "groupName"
        section.criteria: ViewSection.FullString
        section.delegate: HeaderText {
            text: section
            topPadding: 14
            leftPadding: 14
            visible: section !== ""
            height: section !== "" ? 48 : 0
        }
        delegate: Item {
            id: row
            objectName: "toolRow" + index
            width: list.width
            height: index === 6 ? 0 : 32
            visible: index !== 6
            enabled: index !== 3 || !(bar.controller && bar.controller.isDisableDiskClone)
            readonly property bool current: ListView.isCurrentItem
            ToolRow {
                anchors.fill: parent
                label: display
                icon: iconSrc
                current: row.current
                onClicked: list.select(index)
            }
        }
        highlight: Item {
            // Settings draws its own bar at the foot; its row in the list has no height.
            visible: list.currentIndex !== 6
            // The bar's glow is drawn ahead (scripts/make-highlight-glow.py): a live shadow effect
            // costs the first frame tens of milliseconds for the same picture.
            Image {
                objectName: "highlightGlow"
                x: -8
                y: -8
                width: 24
                height: 48
                source: "qrc:/ui/asset/highlight-glow.png"
                sourceSize: Qt.size(48, 96)
                smooth: true
            }
            Rectangle {
                id: highlightBar
                objectName: "highlightBar"
                width: 3
                height: 32
                color: "white"
            }
        }
        highlightFollowsCurrentItem: true

        function select(index) {
            if (index >= 0 && index <= 2 && index !== currentIndex) {
                currentIndex = index
                forceActiveFocus()
            }
            if (bar.controller && bar.controller.setToolSelection)
                bar.controller.setToolSelection(index)
        }

        // The Settings row stands at the foot of the bar. The footer is only as high as that row:
        // a footer as high as the list made the content taller than the view, so that making
        // Settings current scrolled the other rows away under it.
        footerPositioning: ListView.OverlayFooter
        footer: Item {
            width: list.width
            height: 32
            z: 2
            Image {
                x: -8
                y: -8
                width: 24
                height: 48
                visible: list.currentIndex === 6
                source: "qrc:/ui/asset/highlight-glow.png"
                sourceSize: Qt.size(48, 96)
                smooth: true
            }
            Rectangle {
                objectName: "settingsHighlightBar"
                width: 3
                height: 32
                color: "white"
                visible: list.currentIndex === 6
            }
            ToolRow {
                objectName: "toolRow6"
                anchors.bottom: parent.bottom
                width: parent.width
                height: 32
                label: bar.model && bar.modelRevision >= 0 ? bar.model.data(bar.model.index(6, 0), 258) : ""
                icon: "qrc:/ui/asset/settings-1.svg"
                current: list.currentIndex === 6
                onClicked: list.select(6)
            }
        }
    }

    Connections {
        target: bar.model
        ignoreUnknownSignals: true
        function onModelReset() { bar.modelRevision++ }
    }

    Connections {
        target: bar.controller
        ignoreUnknownSignals: true
        function onToolSelectionChanged(index) {
            const row = index < 0 ? 0 : index
            if (list.currentIndex !== row)
                list.currentIndex = row
        }
    }
}
