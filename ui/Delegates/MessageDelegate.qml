import QtQuick 2.15
import "../Style"

// A notification's message.
Text {
    property var model: null
    objectName: "notificationMessage"
    width: parent ? parent.width : 400
    height: Math.max(24, implicitHeight)
    text: model ? model.message : ""
    wrapMode: Text.WordWrap
    color: UiStyle.layer6
    font.family: UiStyle.openSansFont
    font.pixelSize: UiStyle.mediumTextFont
}
