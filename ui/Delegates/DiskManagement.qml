import QtQuick 2.15
import "../Components"

// The partitions of a drive as a row of cards; in display mode every card is disabled.
ListView {
    id: root
    property bool isDisableAllChildren: true
    orientation: ListView.Horizontal
    spacing: 1
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    keyNavigationEnabled: false
    delegate: PartitionDelegate {
        objectName: "partitionCard" + index
        enabled: !root.isDisableAllChildren
    }
}
