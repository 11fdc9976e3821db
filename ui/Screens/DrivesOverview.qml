import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Components"
import "../Delegates"

// Every drive of the computer as a card; a card's details link selects its drive.
Item {
    id: screen
    property var controller: null
    property var model: null

    ListView {
        id: list
        objectName: "overviewList"
        anchors.fill: parent
        spacing: 8
        clip: true
        contentWidth: 900
        flickableDirection: Flickable.HorizontalAndVerticalFlick
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: AppScrollBar {}
        ScrollBar.horizontal: AppScrollBar {}
        model: drivesModel
        delegate: DriveOverviewDelegate {
            objectName: "driveCard" + index
            width: Math.max(list.width, 900)
            model: detailedModel
            driveIndex: index
            onClicked: {
                list.currentIndex = index
                forceActiveFocus()
                if (screen.controller)
                    screen.controller.setDriveSelection(index)
            }
        }
    }
}
