import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Components"
import "../Delegates"
import "../Style"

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

    // Until the first scan reports, the empty list says what the user waits for.
    Column {
        objectName: "firstScanPlaceholder"
        anchors.centerIn: parent
        spacing: 24
        visible: list.count === 0 && !!screen.controller && !!screen.controller.firstScanPending
        AppAnimatedImage {
            anchors.centerIn: undefined
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Text {
            objectName: "firstScanText"
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Scanning drives")
            color: UiStyle.layer9
            font.family: UiStyle.openSansFont
            font.pixelSize: UiStyle.largeTextFont
            font.weight: Font.DemiBold
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Please wait while we scan for drives, this may take a few seconds.")
            color: UiStyle.layer8
            font.family: UiStyle.openSansFont
            font.pixelSize: UiStyle.mediumTextFont
        }
    }
}
