import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "qrc:/ui/Components"
import "qrc:/ui/Style"

// Every shared component on one page, for the component tests and the gallery screenshot.
Rectangle {
    id: page
    color: UiStyle.windowBackgroundColor

    ScreenLocker { id: screenLocker; objectName: "screenLocker" }
    AppPopup { id: appPopup; objectName: "appPopup" }

    // A tool's progress as the strip reads it.
    QtObject {
        id: toolModel
        objectName: "toolModel"
        property real progress: 0.4
        property int elapsedTime: 75
        property int minutesETA: 3
        property bool isRunning: false
        property bool isSuccess: true
        property bool isCanceling: false
        property string resultMessage: ""
        property string info: "Cloning partition 2 of 3"
    }

    Flow {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 24

        Column {
            spacing: 8
            width: 300
            HeaderText { text: "Shared components" }
            NormalText { text: "NormalText" }
            TextWithWordWrap { width: 280; text: "TextWithWordWrap wraps a long line of text across the width it is given." }
            TextWithTooltip { objectName: "cutText"; width: 120; text: "A text with a tooltip that is cut" }
            TextWithIcon { textString: "TextWithIcon"; toolTipString: "More about it" }
            TextIcon { imgSrc: "qrc:/ui/asset/info.svg"; text: "TextIcon" }
            Rectangle {
                width: 60; height: 24; color: UiStyle.layer5
                TextInputApp { objectName: "numberInput"; anchors.fill: parent }
            }
            Row {
                spacing: 8
                TextButton { objectName: "elidedButton"; width: 60; text: "Refresh the drive list" }
                TextButton { objectName: "fitButton"; text: "OK" }
                TextButton { text: "Off"; enabled: false }
            }
            Row {
                spacing: 8
                DefaultTextButton { text: "Start" }
                DefaultTextButton { text: "Off"; enabled: false; isOnPopup: true }
                LightBGTextButton { text: "Light" }
            }
            Row {
                spacing: 8
                AppIcon { objectName: "appIcon"; iconSource: "qrc:/ui/asset/info.svg"; toolTipString: "AppIcon" }
                LightBGAppIcon { iconSource: "qrc:/ui/asset/info.svg" }
                LightHeaderAppIcon { iconSource: "qrc:/ui/asset/Icon_Close-01-01.svg" }
                IconButton { iconSource: "qrc:/ui/asset/plus.svg" }
                AppCheckBox { objectName: "triCheck"; tristate: true; checkState: Qt.PartiallyChecked; text: "Tri" }
                AppCheckBox { checked: true; text: "On" }
                AppSwitcher { checked: true }
                AppSwitcher { checked: false }
            }
        }

        Column {
            spacing: 12
            width: 700
            AppComboBox {
                objectName: "combo"
                width: 240
                controller: drivesController
                model: ["Source SSD", "Target SSD", "", "Spare SSD"]
            }
            Item {
                width: 180; height: 24
                AppSpinBox { objectName: "spin"; x: 40; value: 10240 }
            }
            AppProgressBar {
                objectName: "bar"
                width: 400
                value: 1.2
                title: "Write"
                isTextDisplay: true
            }
            AppProgressBar { width: 400; value: 0.33; numberFixed: 1; isTextDisplay: true; isProgressTextDisplay: true }
            ProgressStatus { isSuccessful: true; resultMessage: "Process successfully completed." }
            ProgressStatus { isSuccessful: false; isWarning: true; resultMessage: "Process is running." }
            ProgressStatus { isSuccessful: false; resultMessage: "Process failed." }
            ProgressManegementDelegate {
                objectName: "toolStrip"
                width: 700
                model: toolModel
                lockScreenWhileRunning: true
            }
            ProgressManegementDelegate {
                objectName: "noModelStrip"
                width: 700
                model: null
            }
        }

        Column {
            spacing: 12
            PanelContainer {
                width: 300; height: 90
                title: "PanelContainer"
                subtitle: "with a subtitle"
                tooltipString: "What the panel shows"
            }
            AppPanel { width: 300; height: 40 }
            Item {
                width: 300; height: 60
                CustomBorderRect {}
            }
            Item {
                width: 300; height: 130
                PopupContentLayout { anchors.fill: parent; title: "PopupContentLayout" }
            }
            Rectangle {
                width: 300; height: 100; color: UiStyle.layer3
                ListView {
                    anchors.fill: parent
                    clip: true
                    model: 20
                    delegate: NormalText { text: "Row " + index }
                    ScrollBar.vertical: AppScrollBar { objectName: "scrollBar" }
                }
            }
            Item {
                width: 120; height: 120
                AppAnimatedImage { objectName: "spinner" }
            }
        }
    }
}
