import QtQuick 2.15
import QtQuick.Controls 2.15
import "qrc:/ui/Components"

// A screen in the content area with the main window's popup host beside it, as the screens find
// them in the program.
Item {
    id: host
    property var controller: null
    property url screen
    readonly property bool ready: loader.status === Loader.Ready
    width: 1368
    height: 768

    Loader {
        id: loader
        anchors.fill: parent
        anchors.margins: 16
        source: host.screen
        onLoaded: item.controller = host.controller
    }
    Item { id: screenLocker; objectName: "screenLocker"; enabled: false; visible: false }
    AppPopup {
        id: appPopup
        objectName: "appPopup"
    }
}
