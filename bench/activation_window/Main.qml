import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// What the client's activation screen draws, in plain QML: a card with a scroll view over a
// column of a lettered rounded square, two texts, three fields, the notices and two buttons,
// each shown or hidden as the screen's first step shows it.
ApplicationWindow {
    id: window
    visible: true
    width: 1180
    height: 760
    color: "#DCE6EE"
    font.pixelSize: 16
    palette.window: "#DCE6EE"
    palette.windowText: "#17212B"
    palette.base: "#FFFFFF"
    palette.text: "#17212B"
    palette.button: "#F2F5F7"
    palette.buttonText: "#17212B"
    palette.highlight: "#3390EC"

    component Field: TextField {
        id: field
        Layout.fillWidth: true
        visible: false
        color: "#17212B"
        placeholderTextColor: "transparent"
        font.pixelSize: 14
        leftPadding: 16
        rightPadding: 16
        topPadding: 24
        bottomPadding: 8
        Text {
            x: field.leftPadding
            y: 6
            width: field.width - field.leftPadding - field.rightPadding
            text: field.placeholderText
            color: "#6F8192"
            font.pixelSize: 12
            elide: Text.ElideRight
        }
        background: Rectangle {
            radius: 11
            color: "#FFFFFF"
            border.width: field.activeFocus ? 2 : 1
            border.color: field.activeFocus ? "#3390EC" : "#DCE3E8"
        }
    }

    component Notice: Rectangle {
        property alias text: label.text
        Layout.fillWidth: true
        Layout.preferredHeight: 64
        visible: false
        radius: 12
        color: "#231c17"
        border.width: 1
        border.color: "#4a3625"
        Text {
            id: label
            anchors.fill: parent
            anchors.margins: 12
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            color: "#d5a66f"
            font.pixelSize: 11
        }
    }

    Rectangle {
        anchors.centerIn: parent
        width: 460
        height: Math.min(620, window.height - 40)
        radius: 16
        color: "#FFFFFF"
        border.width: 1
        border.color: "#DCE3E8"

        ScrollView {
            id: scroll
            anchors.fill: parent
            anchors.margins: 24
            clip: true
            contentWidth: availableWidth
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

            ColumnLayout {
                width: scroll.availableWidth
                spacing: 16

                Rectangle {
                    Layout.preferredWidth: 62
                    Layout.preferredHeight: 62
                    Layout.alignment: Qt.AlignHCenter
                    radius: 20
                    color: "#3390EC"
                    Text {
                        anchors.centerIn: parent
                        text: "Q"
                        color: "#FFFFFF"
                        font.pixelSize: 28
                        font.weight: Font.Bold
                    }
                }
                Text {
                    Layout.fillWidth: true
                    Layout.topMargin: 5
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: "#17212B"
                    font.pixelSize: 24
                    font.weight: Font.DemiBold
                    text: "Добро пожаловать"
                }
                Text {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: "#6F8192"
                    font.pixelSize: 13
                    text: "Приватные сообщения и звонки на вашем сервере. Для входа понадобится одноразовый токен."
                }
                Notice { text: "Локальные данные недоступны" }
                Field { Layout.topMargin: 10; placeholderText: "Ваше имя" }
                Field { placeholderText: "Токен доступа" }
                Field { placeholderText: "Полный код VE1-…" }
                Notice { Layout.preferredHeight: 100 }
                Button {
                    id: main
                    Layout.fillWidth: true
                    Layout.topMargin: 42
                    implicitHeight: 48
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    text: "Продолжить"
                    background: Rectangle {
                        radius: 11
                        color: main.down || main.hovered ? "#2785DA" : "#3390EC"
                    }
                    contentItem: Text {
                        text: main.text
                        color: "#FFFFFF"
                        font: main.font
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                    }
                }
                Button {
                    Layout.fillWidth: true
                    flat: true
                    text: "Подключить существующий аккаунт"
                }
                Button {
                    Layout.fillWidth: true
                    visible: false
                    flat: true
                    text: "Назад"
                }
                RowLayout {
                    Layout.alignment: Qt.AlignHCenter
                    visible: false
                    spacing: 8
                    Rectangle {
                        Layout.preferredWidth: 7
                        Layout.preferredHeight: 7
                        radius: 4
                        color: "#ef727b"
                    }
                    Text {
                        wrapMode: Text.Wrap
                        text: "Проверяем сервер…"
                        color: "#8edcbe"
                        font.pixelSize: 11
                    }
                }
                Notice { Layout.topMargin: 4; text: "После активации приложение создаст E2EE-ключ этого устройства." }
                Item { Layout.preferredHeight: 8; Layout.preferredWidth: 1 }
            }
        }
    }
}
