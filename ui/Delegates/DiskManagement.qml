import QtQuick 2.15
import "../Components"

// The partitions of a drive as a row of cards; in display mode every card is disabled. In
// selection mode (the disk clone's source) a column of compact cards that can be checked and,
// for data partitions, resized.
ListView {
    id: root
    property bool isDisableAllChildren: true
    property bool isSelectionMode: false
    // Selection mode: the clone panel's state that the cards follow.
    property var controller: null
    property var buttonGroup: null
    property bool hasTarget: false
    property bool isBlocked: true
    property bool isAllowSelectSystemPartition: false
    property real targetCapacity: 0
    property real totalClonedVolume: 0
    // Rows of checked unsupported partitions; a card may report before the list holds it.
    property var checkedUnsupported: ({})
    onModelChanged: checkedUnsupported = {}
    signal selectedIndex(int row, bool isOs)
    signal unselectedIndex(int row, bool isOs)
    signal sizedChanged(int row)

    orientation: isSelectionMode ? ListView.Vertical : ListView.Horizontal
    // The display mode's 1-pixel gap is part of each shown card: the list's own spacing would
    // also follow the hidden cards, which take no space.
    spacing: 0
    // A card keeps its check state: every card of the source stays alive.
    cacheBuffer: isSelectionMode ? 100000 : 0
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    keyNavigationEnabled: false
    delegate: PartitionDelegate {
        objectName: "partitionCard" + index
        enabled: root.isSelectionMode || !root.isDisableAllChildren
        isHideExtraInfo: root.isSelectionMode
        list: root
    }

    function cards() {
        var result = []
        for (var i = 0; i < contentItem.children.length; ++i) {
            var c = contentItem.children[i].card
            if (c)
                result.push(c)
        }
        return result
    }
    // After a check change: an unsupported partition among the checked ones keeps the clone from
    // starting.
    function scanUnsupported(row, checkedUnsupportedRow) {
        checkedUnsupported[row] = checkedUnsupportedRow
        var any = false
        for (var key in checkedUnsupported)
            any = any || checkedUnsupported[key]
        if (controller)
            controller.setIsAllowStartDiskclone(!any)
    }
    function checkAll() {
        var all = cards()
        for (var i = 0; i < all.length; ++i)
            all[i].checked = true
    }
    function setNonDataChecked(checked) {
        var all = cards()
        for (var i = 0; i < all.length; ++i)
            if (!all[i].dataPartition)
                all[i].checked = checked
    }
    function resetSizes() {
        var all = cards()
        for (var i = 0; i < all.length; ++i)
            all[i].resetSize(hasTarget)
    }
    function recomputeMaximums() {
        var all = cards()
        for (var i = 0; i < all.length; ++i)
            if (all[i].checked)
                all[i].recomputeMaximum()
    }
}
