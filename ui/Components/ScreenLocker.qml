import QtQuick 2.15

// The program-wide screen lock: invisible, its enabled flag is the lock.
Item {
    visible: false
    enabled: false
}
