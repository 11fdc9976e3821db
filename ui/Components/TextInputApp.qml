import QtQuick 2.15
import "../Style"

// One to three digits, the first not 0.
TextInput {
    id: root
    horizontalAlignment: TextInput.AlignHCenter
    verticalAlignment: TextInput.AlignVCenter
    activeFocusOnTab: true
    font.family: UiStyle.openSansFont
    font.pixelSize: 12
    font.weight: Font.Normal
    color: UiStyle.layer9
    selectByMouse: true
    validator: RegularExpressionValidator { regularExpression: /[1-9][0-9]{0,2}/ }

    Keys.onReturnPressed: root.focus = false
    Keys.onEnterPressed: root.focus = false
    onActiveFocusChanged: {
        if (activeFocus)
            selectAll()
        else
            accepted()
    }
}
