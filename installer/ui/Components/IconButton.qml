import QtQuick 2.15
import QtQuick.Controls 2.15
import QtGraphicalEffects 1.15
import "../Style"

// An icon recoloured by state, at least 16 square.
AbstractButton {
    id: control
    property url source
    property int iconSize: 16
    property color hoverColor: UiStyle.layer8
    property string toolTipText: ""

    implicitWidth: Math.max(16, iconSize)
    implicitHeight: Math.max(16, iconSize)
    hoverEnabled: true

    contentItem: Item {
        Image {
            id: image
            anchors.centerIn: parent
            width: control.iconSize
            height: control.iconSize
            sourceSize: Qt.size(control.iconSize, control.iconSize)
            source: control.source
            visible: false
        }
        ColorOverlay {
            anchors.fill: image
            source: image
            color: !control.enabled ? UiStyle.layer6
                 : control.pressed ? UiStyle.layer9
                 : control.hovered ? control.hoverColor : UiStyle.layer7
        }
    }
    background: Item {}
    AppToolTip {
        visible: control.hovered && control.toolTipText !== ""
        text: control.toolTipText
    }
}
