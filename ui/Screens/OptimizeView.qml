import QtQuick 2.15
import "../Components"

// Its own screen follows; until then the title.
Item {
    property var controller: null
    property var model: null
    HeaderText { text: qsTr("TRIM") }
}
