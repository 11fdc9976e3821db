import QtQuick 2.15
import "qrc:/ui"
import "qrc:/ui/Components"

// The settings screen in the main window's content area, which the window rebuilds after a
// language change, with the window's dialog host.
Rectangle {
    id: host
    width: 1368
    height: 768
    color: "#1F1F1F"

    // The controller as the content area reads it: the screen it names.
    QtObject {
        id: screens
        property string view: "Screens/SettingsView.qml"
    }
    MainContent {
        id: mainContent
        objectName: "mainContent"
        anchors.fill: parent
        anchors.leftMargin: 16
        controller: screens
    }
    Connections {
        target: appSettings
        function onCurrentLanguageChanged() { mainContent.reload() }
    }
    AppPopup {
        id: appPopup
        objectName: "appPopup"
    }
}
