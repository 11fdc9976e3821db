import QtQuick 2.15
import "qrc:/ui/Components"
import "qrc:/ui/Screens"

// The TRIM screen as the main window hosts it, with the window's dialog host.
Rectangle {
    color: "#1F1F1F"
    OptimizeView {
        anchors.fill: parent
        anchors.margins: 16
        controller: drivesController
    }
    AppPopup {
        id: appPopup
        objectName: "appPopup"
    }
}
