import QtQuick 2.15
import QtQuick.Layouts 1.15
import "../Components"
import "../Style"

// Asks before a long tool starts: "Confirm" starts the tool's progress model.
PopupContentLayout {
    id: root
    objectName: "startConfirmation"
    property string notificationString
    property var model: null
    property var controller: drivesController
    property bool isShowExclamationMark: false

    Connections {
        target: appPopup
        function onClosed() {
            root.isShowExclamationMark = false
            root.notificationString = ""
        }
    }

    // Below the text a gap of at least 16 and the buttons.
    bodyNeededHeight: message.anchors.topMargin + message.implicitHeight + 16 + buttons.implicitHeight
                      + buttons.anchors.bottomMargin

    Item {
        anchors.fill: parent
        Column {
            id: message
            anchors.fill: parent
            anchors.leftMargin: 38
            anchors.rightMargin: 38
            anchors.topMargin: 40
            Row {
                objectName: "warningRow"
                visible: root.isShowExclamationMark
                topPadding: 20
                // Apart from the text below it and the sign from its word.
                bottomPadding: 16
                spacing: 10
                Image {
                    width: 20
                    height: 20
                    source: "qrc:/ui/asset/exclaim.svg"
                    sourceSize: Qt.size(20, 20)
                }
                Text {
                    text: qsTr("Warning")
                    color: UiStyle.accent1
                    font.family: UiStyle.openSansFont
                    font.pixelSize: UiStyle.largeTextFont
                }
            }
            Text {
                objectName: "confirmationText"
                width: parent.width
                textFormat: Text.RichText
                // Rich text: line breaks of a plain text become breaks.
                text: root.notificationString.replace(/\n/g, "<br>")
                // A drive's model may hold a word longer than the line: it breaks inside then.
                wrapMode: Text.Wrap
                color: UiStyle.layer9
                font.family: UiStyle.openSansFont
                font.pixelSize: UiStyle.largeTextFont
                onLinkActivated: {
                    if (link.indexOf("http") !== -1)
                        Qt.openUrlExternally(link)
                    else if (root.controller)
                        root.controller.openURL("diskClone")
                }
                MouseArea {
                    anchors.fill: parent
                    acceptedButtons: Qt.NoButton
                    cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor
                }
            }
        }
        RowLayout {
            id: buttons
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.rightMargin: 38
            anchors.bottomMargin: 32
            spacing: 8
            DefaultTextButton {
                objectName: "confirmButton"
                text: qsTr("Confirm")
                isOnPopup: true
                onClicked: {
                    const model = root.model
                    appPopup.close()
                    if (model)
                        model.start()
                }
            }
            TextButton {
                objectName: "cancelButton"
                text: qsTr("Cancel")
                onClicked: appPopup.close()
            }
        }
    }
}
