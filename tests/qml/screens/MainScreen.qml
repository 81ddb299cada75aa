import QtQuick
import QtQuick.Controls
import Quoralin.Orvik
import ".."

// The main window's own regions over a scripted backend: rail, sidebar with a filled
// conversation list, and, when `call` is "incoming" or "active", the call layer.
Rectangle {
    id: screen
    property bool dark: true
    property string call: "none"
    width: 1180
    height: 760
    color: Theme.surface0
    Component.onCompleted: Theme.dark = dark

    readonly property var rows: [
        { title: "Анна Смирнова", preview: "Созвонимся вечером?", peer: "p1", unread: 2, time: "18:42" },
        { title: "Команда релиза", preview: "Сборка 1.4 готова к выкладке", peer: "", unread: 128, time: "17:05" },
        { title: "Chat 0a1b2c3d", preview: "Ключи сверены", peer: "p3", unread: 0, time: "14:10" },
        { title: "Игорь", preview: "Голосовое сообщение · 00:42", peer: "p4", unread: 0, time: "вчера" },
        { title: "Избранное", preview: "Список покупок", peer: "", unread: 0, time: "12.12" },
        { title: "Мария Кузнецова", preview: "Спасибо, получила файл", peer: "p6", unread: 1, time: "03.11" },
        { title: "Design review", preview: "New icons are in the repo", peer: "p7", unread: 0, time: "28.10.2025" },
    ]

    FakeChatBackend {
        id: backend
        activated: true
        display_name: "Вера"
        profile_accent: "#3e6558"
        conversation_count: screen.rows.length
        selected_conversation_id: "c0"
        selected_title: "Анна Смирнова"
        online: true
        incoming_call: screen.call === "incoming"
        call_active: screen.call === "active"
        call_phase: screen.call === "incoming" ? "incoming" : screen.call === "active" ? "connected" : "idle"
        call_state: "Соединение установлено"
        call_peer_speaking: screen.call === "active"
        Component.onCompleted: {
            const rows = screen.rows
            const at = function (key, fallback) {
                return function (i) { return i >= 0 && i < rows.length ? rows[i][key] : fallback }
            }
            reply("conversation_title_at", at("title", ""))
            reply("conversation_preview_at", at("preview", ""))
            reply("conversation_peer_id_at", at("peer", ""))
            reply("conversation_unread_at", at("unread", 0))
            reply("conversation_time_at", at("time", ""))
            reply("conversation_id_at", function (i) { return i >= 0 && i < rows.length ? "c" + i : "" })
            conversation_revision += 1
        }
    }
    WindowHostStub { id: host; width: screen.width; height: screen.height; callSeconds: 83 }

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

    CallOverlay {
        anchors.fill: parent
        z: 40
        backend: backend
        host: host
    }
}
