import QtQuick 2.15
import "../Components"
import "../Style"

// The TRIM screen's notice: add a schedule only when Windows does not TRIM.
PanelContainer {
    title: qsTr("TRIM")
    Row {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.topMargin: 42
        anchors.bottomMargin: 14
        anchors.rightMargin: 16
        spacing: 16
        Image {
            width: 24
            height: 24
            sourceSize: Qt.size(24, 24)
            source: "qrc:/ui/asset/exclaim.svg"
        }
        Text {
            objectName: "optimizeNotice"
            width: parent.width - 40
            height: 48
            textFormat: Text.RichText
            wrapMode: Text.WordWrap
            color: UiStyle.accent1
            font.family: UiStyle.openSansFont
            font.pixelSize: UiStyle.titleTextPopupFont
            text: "<p style='margin-bottom:12px'>"
                  + qsTr("To avoid prematurely wearing out the SSD, only schedule additional TRIM if Windows TRIM is not enabled.")
                  + "</p><p style='margin-bottom:12px'>"
                  + qsTr("TRIM is enabled by default in Windows 10 and later in most cases.") + "</p>"
        }
    }
}
