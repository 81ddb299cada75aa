import QtQuick

Window {
    visible: true
    NoSuchElement {}
}
