import QtQuick 2.15
import "../Style"
import "../Components"

// Over the page area: asks before the program ends; catches every mouse input below it.
Rectangle {
    id: page
    objectName: "exitPage"
    color: UiStyle.layer3
    property string tr: ""
    Connections {
        target: typeof mainController !== "undefined" ? mainController : null
        ignoreUnknownSignals: true
        function onCurrentLanguageChanged() { page.tr = page.tr === "" ? " " : ""; page.tr = "" }
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: wheel.accepted = true
    }
    Column {
        anchors.centerIn: parent
        anchors.verticalCenterOffset: -40
        spacing: 16
        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 32
            height: 32
            sourceSize: Qt.size(32, 32)
            source: "qrc:/ui/asset/warning_red.svg"
        }
        Text {
            objectName: "exitQuestion"
            font.family: UiStyle.openSansFont
            font.pixelSize: UiStyle.largeTextFont
            color: UiStyle.layer9
            text: page.tr + qsTr("Are you sure you want to cancel?")
        }
    }
    Footer {
        PrimaryTextButton {
            objectName: "noButton"
            text: page.tr + qsTr("No")
            onClicked: page.visible = false
        }
        SecondaryTextButton {
            objectName: "yesButton"
            text: page.tr + qsTr("Yes")
            onClicked: Qt.quit()
        }
    }
}
