import QtQuick 2.15
import QtQuick.Layouts 1.15
import "Components"
import "Style"

// The window's own title bar: logo and title, the tool icons and the window icons.
Rectangle {
    id: bar
    property var helpers: null
    property bool isMaximized: false
    property bool showControl: true
    property string titleString: "VELMORA SSD Quillstone 2.0"
    readonly property bool busy: appPopup.opened || screenLocker.enabled
    readonly property int notificationCount: notifyController && notifyController.notificationListModel
                                             ? notifyController.notificationListModel.count : 0
    property alias minimizedButton: minimizedButton
    property alias maximizedButton: maximizedButton
    property alias closedButton: closedButton

    color: UiStyle.titlebarBackgroundColor
    radius: 7
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 7
        color: parent.color
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 0

        Image {
            Layout.leftMargin: 10
            Layout.preferredWidth: 24
            Layout.preferredHeight: 24
            source: "qrc:/ui/asset/logoicon/SSDLOGO.svg"
            sourceSize: Qt.size(24, 24)
        }
        Text {
            objectName: "titleText"
            Layout.leftMargin: 16
            Layout.fillWidth: true
            text: bar.titleString
            color: UiStyle.layer9
            font.family: UiStyle.openSansFont
            font.pixelSize: UiStyle.largeTextFont
            font.weight: Font.Medium
            elide: Text.ElideRight
        }
        Row {
            visible: bar.showControl
            spacing: 16
            Layout.rightMargin: 40
            AppIcon {
                id: notiButton
                objectName: "notiButton"
                iconSize: 20
                iconSource: "qrc:/ui/asset/notification-inactive.svg"
                enabled: !bar.busy
                normalColor: bar.notificationCount > 0 ? UiStyle.accent2 : UiStyle.layer7
                hoverColor: bar.notificationCount > 0 ? UiStyle.lightAccent1 : UiStyle.layer9
                toolTipString: bar.notificationCount === 0 ? qsTr("No new notification(s)")
                                                           : qsTr("%1 new notification(s)").arg(bar.notificationCount)
                onClicked: {
                    popupNotification.title = qsTr("Notification")
                    popupNotification.source = "qrc:/ui/Delegates/PopupContentNotification.qml"
                    popupNotification.open()
                }
                Rectangle {
                    objectName: "badge"
                    visible: bar.notificationCount > 0
                    anchors.right: parent.right
                    anchors.top: parent.top
                    height: 10
                    width: Math.max(10, badgeText.implicitWidth + 4)
                    radius: 5
                    color: "black"
                    Text {
                        id: badgeText
                        objectName: "badgeText"
                        anchors.centerIn: parent
                        text: Math.min(bar.notificationCount, 9)
                        color: "white"
                        font.bold: true
                        font.pixelSize: 8
                    }
                }
            }
            AppIcon {
                id: helpButton
                objectName: "helpButton"
                iconSize: 20
                iconSource: "qrc:/ui/asset/help-1.svg"
                hoverColor: UiStyle.layer9
                toolTipString: qsTr("Help")
                onClicked: if (drivesController && drivesController.openHelpUrl) drivesController.openHelpUrl()
            }
            AppIcon {
                id: refreshButton
                objectName: "refreshButton"
                iconSize: 20
                iconSource: "qrc:/ui/asset/refresh.svg"
                hoverColor: UiStyle.layer9
                enabled: !bar.busy
                toolTipString: qsTr("Re-scan disk")
                onClicked: rescan()
            }
        }
        Row {
            visible: bar.showControl
            spacing: 10
            AppIcon {
                id: minimizedButton
                objectName: "minimizedButton"
                iconSize: 14
                iconSource: "qrc:/ui/asset/Icon_Minimize-01-01.svg"
                hoverColor: UiStyle.layer9
                onClicked: if (bar.helpers) bar.helpers.triggerMinimizeButtonAction()
            }
            AppIcon {
                id: maximizedButton
                objectName: "maximizedButton"
                iconSize: 14
                iconSource: bar.isMaximized ? "qrc:/ui/asset/Icon_RestoreDown-01.svg" : "qrc:/ui/asset/Icon_Maximize-01-01.svg"
                hoverColor: UiStyle.layer9
                onClicked: if (bar.helpers) bar.helpers.triggerMaximizeButtonAction()
            }
            AppIcon {
                id: closedButton
                objectName: "closedButton"
                iconSize: 14
                iconSource: "qrc:/ui/asset/Icon_Close-01-01.svg"
                hoverColor: UiStyle.layer9
                enabled: !bar.busy
                onClicked: if (bar.helpers) bar.helpers.triggerCloseButtonAction()
            }
        }
    }
}
