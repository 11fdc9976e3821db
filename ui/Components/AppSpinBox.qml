import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Style"

// A spin box over whole numbers shown as value / 1024 with two decimals: step 1024, range 0 to
// 999999999 unless the caller narrows it. Emits activated when a step or a typed value is taken.
SpinBox {
    id: root
    property alias textInput: field.text
    property int holdDirection: 0
    signal activated

    from: 0
    to: 999999999
    stepSize: 1024
    editable: true
    implicitWidth: 100
    implicitHeight: 24
    // The edit field's margins.
    leftPadding: 14
    rightPadding: 14
    onValueChanged: if (!field.activeFocus) field.text = textFromValue(value, locale)

    textFromValue: function (value, locale) {
        return root.localeText(value / 1024, locale)
    }
    valueFromText: function (text, locale) {
        var n = root.parse(text, locale)
        return isNaN(n) ? root.value : Math.round(n * 1024)
    }

    // Two decimals in the locale, without group separators (the field's validator refuses them).
    function localeText(number, locale) {
        var t = Number(number).toLocaleString(locale, 'f', 2)
        return locale.groupSeparator !== "" ? t.split(locale.groupSeparator).join("") : t
    }
    function parse(text, locale) {
        try {
            return Number.fromLocaleString(locale, text)
        } catch (e) {
            return NaN
        }
    }
    function acceptField() {
        root.value = root.valueFromText(field.text, root.locale)
        field.text = root.textFromValue(root.value, root.locale)
        root.activated()
    }
    // The box is a focus scope that hands its focus back to the field: both let go.
    function clearFocus() {
        field.focus = false
        root.focus = false
    }
    function step(direction) {
        if (direction > 0)
            root.increase()
        else
            root.decrease()
    }

    background: Rectangle {
        objectName: "box"
        implicitWidth: 100
        implicitHeight: 24
        radius: 4
        color: UiStyle.layer5
        border.width: 1
        border.color: field.activeFocus ? UiStyle.layer9 : UiStyle.layer7
    }

    contentItem: TextInput {
        id: field
        objectName: "spinField"
        horizontalAlignment: Qt.AlignRight
        verticalAlignment: Qt.AlignVCenter
        text: root.textFromValue(root.value, root.locale)
        color: UiStyle.layer8
        font.family: UiStyle.openSansFont
        font.pixelSize: 12
        selectByMouse: true
        selectionColor: UiStyle.layer9
        selectedTextColor: UiStyle.layer1
        readOnly: !root.editable
        validator: DoubleValidator {
            decimals: 2
            notation: DoubleValidator.StandardNotation
            bottom: 0
            locale: root.locale.name
        }
        property int clickCount: 0

        onTextEdited: {
            if (text === ",")
                return
            var n = root.parse(text, root.locale)
            if (!isNaN(n) && n * 1024 > root.to)
                text = root.localeText(root.to / 1024, root.locale)
        }
        Keys.onReturnPressed: root.clearFocus()
        Keys.onEnterPressed: root.clearFocus()
        onActiveFocusChanged: {
            if (activeFocus) {
                selectAll()
            } else {
                clickCount = 0
                root.acceptField()
            }
        }

        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.IBeamCursor
            onClicked: {
                field.forceActiveFocus()
                field.cursorPosition = field.positionAt(mouse.x, mouse.y)
            }
            // Alternates between a part of the number and the whole of it.
            onDoubleClicked: {
                field.forceActiveFocus()
                var len = field.text.length
                if (field.clickCount % 2 === 0) {
                    var pos = field.positionAt(mouse.x, mouse.y)
                    if (pos >= len - 2)
                        field.select(len - 2, len)
                    else
                        field.select(0, Math.max(0, len - 3))
                } else {
                    field.selectAll()
                }
                field.clickCount++
            }
        }
    }

    down.indicator: IconButton {
        objectName: "spinDown"
        x: -width - 4
        anchors.verticalCenter: parent.verticalCenter
        iconSource: "qrc:/ui/asset/minus.svg"
        iconSize: 14
        enabled: root.enabled && root.value > root.from
        onClicked: {
            root.clearFocus()
            root.decrease()
            root.activated()
        }
        onPressAndHold: {
            root.holdDirection = -1
            holdTimer.start()
        }
        onReleased: holdTimer.stop()
    }

    up.indicator: IconButton {
        objectName: "spinUp"
        x: root.width + 4
        anchors.verticalCenter: parent.verticalCenter
        iconSource: "qrc:/ui/asset/plus.svg"
        iconSize: 14
        enabled: root.enabled && root.value < root.to
        onClicked: {
            root.clearFocus()
            root.increase()
            root.activated()
        }
        onPressAndHold: {
            root.holdDirection = 1
            holdTimer.start()
        }
        onReleased: holdTimer.stop()
    }

    Timer {
        id: holdTimer
        interval: 100
        repeat: true
        onTriggered: {
            root.step(root.holdDirection)
            root.acceptField()
        }
    }
}
