import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Components"
import "../Delegates"
import "../Style"

// The TRIM screen: the notice, the manual TRIM table and the two schedules.
Item {
    id: root
    objectName: "optimizeView"
    property var controller: null
    property var model: null
    readonly property real contentWidth: Math.max(800, width)

    ScrollView {
        anchors.fill: parent
        clip: true
        contentWidth: root.contentWidth
        contentHeight: column.height
        Column {
            id: column
            width: root.contentWidth
            spacing: 8
            OptimizePanel {
                width: parent.width
                height: 104
            }
            OptimizeTable {
                width: parent.width
                height: Math.max(200, root.height - 276)
                controller: root.controller
            }
            OptimizeSchedule {
                width: parent.width
                height: 156
                controller: root.controller
            }
        }
    }

    Connections {
        target: root.controller
        ignoreUnknownSignals: true
        function onDriveSelectionChanged() {
            root.model = root.controller.driveSelection
        }
    }
}
