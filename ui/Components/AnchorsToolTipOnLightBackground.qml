import QtQuick 2.15
import "../Style"

AnchorsToolTip {
    delay: 1200
    tipTextColor: UiStyle.layer8
    tipBackgroundColor: UiStyle.layer6
    tipFontFamily: UiStyle.openSansFont
    triangleSource: "qrc:/ui/asset/TriangleDark.svg"
}
