import QtQuick 2.15
import QtQuick.Window 2.15
import CustomWindow 1.0

CustomWindow {
    id: window
    width: 1000
    height: 562
    visible: true
    title: mainController.appName

    Loader {
        anchors.fill: parent
        source: mainController.currentPage
    }
}
