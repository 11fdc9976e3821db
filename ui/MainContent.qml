import QtQuick 2.15

// The content area: the screen file the controller names.
Item {
    id: content
    property var controller: null
    property bool asynchronousAtStart: false

    function reload() {
        screen.active = true
    }

    Loader {
        id: screen
        objectName: "contentLoader"
        anchors.fill: parent
        anchors.topMargin: 24
        anchors.bottomMargin: 16
        anchors.rightMargin: 16
        clip: true
        source: content.controller && content.controller.view ? content.controller.view : "Screens/DrivesOverview.qml"
        // With `asynchronousAtStart` the first screen is made beside the window's first frames,
        // not before them; screens chosen later appear at once.
        property bool started: false
        asynchronous: content.asynchronousAtStart && !started
        onLoaded: {
            started = true
            if (item.controller !== undefined)
                item.controller = content.controller
            if (item.model !== undefined && !item.model && content.controller)
                item.model = content.controller.driveSelection
        }
    }
}
