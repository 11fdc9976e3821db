import QtQuick 2.15
import "../Style"

// A dialog's text, optionally followed by "Click here for more detail.": an anchor on "here"
// opens a web address in the browser and any other target as one of our help pages (`tag`).
Text {
    id: root
    property string message
    property string tag
    property var controller: drivesController
    readonly property string linkText: tag === "" ? ""
        : qsTr("Click %1here%2 for more detail.")
            .arg("<a href=\"" + tag + "\" style=\"text-decoration:none;color:#00AAFF\">").arg("</a>")

    textFormat: Text.RichText
    text: message + (linkText === "" ? "" : " " + linkText)
    wrapMode: Text.Wrap  // a word longer than the line (a drive's model) breaks inside
    color: UiStyle.layer9
    font.family: UiStyle.openSansFont
    font.pixelSize: UiStyle.largeTextFont
    onLinkActivated: {
        if (link.indexOf("http") !== -1)
            Qt.openUrlExternally(link)
        else if (root.controller)
            root.controller.openURL(root.tag)
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.NoButton
        cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor
    }
}
