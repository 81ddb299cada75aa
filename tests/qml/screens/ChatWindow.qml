import QtQuick
import QtQuick.Window
import Quoralin.Orvik
import ".."
import "../delegate_rows.js" as Rows

// scripts/screenshot OUT.png tests/qml/screens/ChatWindow.qml 6
// The whole window with an open conversation, over a scripted backend.
Window {
    id: window
    width: 1180
    height: 760
    visible: true
    color: Theme.surface0
    Component.onCompleted: Theme.dark = false

    readonly property var chats: [
        { title: "Анна Смирнова", preview: "Отлично, до вечера!", unread: 0, time: "18:42" },
        { title: "Команда релиза", preview: "Сборка 1.4 готова к выкладке", unread: 3, time: "17:05" },
        { title: "Избранное", preview: "Список покупок", unread: 0, time: "12.12" },
        { title: "Игорь", preview: "Голосовое сообщение · 00:42", unread: 0, time: "вчера" },
    ]
    readonly property var entries: [
        { day: "Сегодня", at: Rows.base, text: "Привет! Ты сегодня свободна вечером?", time: "18:30" },
        { own: true, at: Rows.base + 60000, text: "Привет! Да, после семи.", time: "18:31" },
        { own: true, at: Rows.base + 90000, text: "Скинешь адрес?", time: "18:31" },
        { at: Rows.base + 300000, kind: "reply", text: "Кафе на Пушкинской, у входа в парк", reply: "Скинешь адрес?", time: "18:36" },
        { own: true, at: Rows.base + 400000, text: "Отлично, до вечера!", html: "<b>Отлично</b>, до вечера!", time: "18:42" },
    ]

    FakeChatBackend {
        id: backend
        activated: true
        online: true
        e2ee_ready: true
        display_name: "Вера"
        profile_accent: "#3e6558"
        selected_conversation_id: "c0"
        selected_title: "Анна Смирнова"
        selected_peer_id: Rows.peer
        peer_online: true
        peer_presence: "в сети"
        conversation_count: window.chats.length
        Component.onCompleted: {
            const rows = window.chats
            const at = function (key, fallback) {
                return function (i) { return i >= 0 && i < rows.length ? rows[i][key] : fallback }
            }
            reply("conversation_title_at", at("title", ""))
            reply("conversation_preview_at", at("preview", ""))
            reply("conversation_peer_id_at", function (i) { return i === 0 ? Rows.peer : "" })
            reply("conversation_unread_at", at("unread", 0))
            reply("conversation_time_at", at("time", ""))
            reply("conversation_id_at", function (i) { return i >= 0 && i < rows.length ? "c" + i : "" })
            reply("restore_message_index", -1)
            reply("restore_message_offset", 0)
            Rows.install(backend, window.entries)
            const keys = window.entries.map(function (e, i) {
                return { eventId: "e" + i, callState: "",
                         callOwn: false, contentStamp: "s" + i }
            })
            reply("message_row_keys", JSON.stringify(keys))
            reply("message_event_id", function (i) { return "e" + i })
            conversation_revision += 1
            message_revision += 1
            pane.updateMessageRows()
        }
    }
    WindowHostStub {
        id: host
        width: window.width
        height: window.height
        function chatTitle(value) { return WindowText.chatTitle(value, backend.language) }
    }

    NavigationRail { id: rail; backend: backend; host: host }
    Sidebar {
        id: sidebar
        x: rail.width
        width: 356
        height: parent.height
        backend: backend
        host: host
    }
    Rectangle { x: sidebar.x + sidebar.width; width: 1; height: parent.height; color: Theme.line }
    ConversationPane {
        id: pane
        x: sidebar.x + sidebar.width + 1
        width: window.width - x
        height: window.height
        backend: backend
        host: host
    }
}
