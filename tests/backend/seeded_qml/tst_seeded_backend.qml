import QtQuick
import QtTest
import Quoralin.Orvik
import Quoralin.Seeded

Item {
    // Both backends start before any test runs, so each sees the seeded store as it was.
    TestCase {
        name: "SeededStartUp"

        SeededBackend { id: fresh }

        function test_start_up_shows_the_seeded_account_and_conversations() {
            compare(fresh.activated, true)
            compare(fresh.e2ee_ready, true)
            compare(fresh.status, "Сессия восстановлена · E2EE запускается")
            compare(fresh.display_name, "Анна")
            compare(fresh.conversation_count, 2)
            compare(fresh.conversation_title_at(0), "Мама")
            compare(fresh.conversation_title_at(1), "Команда")
            compare(fresh.conversation_title_at(2), "")
            compare(fresh.selected_title, "Мама")
        }
    }

    TestCase {
        name: "SeededSelection"

        SeededBackend { id: backend }

        function test_selection_and_search_from_qml() {
            backend.select_conversation(1)
            compare(backend.selected_title, "Команда")
            compare(backend.selected_conversation_id, backend.conversation_id_at(1))
            backend.search_conversations("  мам ")
            compare(backend.conversation_count, 1)
            compare(backend.selected_title, "Мама")
            backend.search_conversations("")
            compare(backend.conversation_count, 2)
            backend.open_saved_messages()
            compare(backend.selected_title, "Избранное")
            compare(backend.conversation_count, 3)
        }
    }
}
