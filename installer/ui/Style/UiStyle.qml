pragma Singleton
import QtQuick 2.15

QtObject {
    readonly property string fontFamily: "Gotham"
}
