import QtQuick
import QtTest
import Quoralin.Orvik

TestCase {
    name: "ChatBackendFromQml"

    ChatBackend { id: backend }

    SignalSpy { id: statusSpy; target: backend; signalName: "statusChanged" }

    function test_status_assignment_goes_through_the_setter() {
        statusSpy.clear()
        backend.status = backend.status
        compare(statusSpy.count, 0)
        backend.status = "Готово"
        compare(statusSpy.count, 1)
        compare(backend.status, "Готово")
    }

    function test_invokables_answer_from_qml() {
        compare(backend.message_row_keys(), "[]")
        compare(backend.message_attachment_ratio(0), 1.6)
        compare(backend.message_voice_peak(0, 2), 3)
        compare(backend.restore_message_index(), -1)
        verify(!backend.send_message("   "))
        backend.setLanguage("en")
        compare(backend.language, "en")
    }
}
