import QtQuick
import QtQuick.Controls
import QtTest
import Quoralin.Orvik
import Quoralin.Testing

// The strip that tells the end of an action: in the pane between the timeline and the
// composer, covering neither, whole however long the text, gone after a while or a click.
TestCase {
    id: testCase
    name: "OutcomeNotice"
    width: 800
    height: 600
    when: windowShown
    visible: true

    FakeChatBackend { id: fake }
    ChatHostStub {
        id: hostStub
        backend: fake
        property var devicesPopup: QtObject { property bool opened: false }
    }
    Component {
        id: paneComponent
        ConversationPane { width: 800; height: 600; backend: fake; host: hostStub }
    }

    property var pane: null

    function init() {
        fake.clearCalls()
        fake.language = "ru"
        fake.e2ee_ready = true
        fake.activated = true
        fake.selected_conversation_id = "c1"
        fake.message_count = 0
        fake.reply("message_row_keys", "[]")
        hostStub.devicesPopup.opened = false
        pane = createTemporaryObject(paneComponent, testCase)
        wait(0)
    }

    function rectOf(item) { return item.mapToItem(null, 0, 0, item.width, item.height) }
    function below(upper, lower) { return rectOf(upper).y + rectOf(upper).height <= rectOf(lower).y + 0.5 }

    function test_reports_show_between_the_timeline_and_the_composer_data() {
        return [
            { tag: "short failure", text: "Сообщение длиннее 4096 байт", failed: true },
            { tag: "success", text: "Файл сохранён", failed: false },
            { tag: "long failure", failed: true,
              text: "Скачивание файла: " + "сервер ответил ошибкой и файл не удалось проверить, ".repeat(8) }
        ]
    }
    function test_reports_show_between_the_timeline_and_the_composer(data) {
        const notice = pane.outcomeNotice
        verify(!notice.visible)
        const composerTop = rectOf(pane.composer).y
        if (data.failed) fake.report_failure(data.text)
        else fake.report_success(data.text)
        // Laid out on the next polish.
        tryVerify(() => notice.visible && notice.width > 0 && notice.height > 0)
        const label = findChild(notice, "outcomeText")
        compare(label.text, data.text)
        compare(notice.failed, data.failed)
        // Whole: the wrapped text fits the strip, and the strip fits the pane's width.
        verify(label.height <= notice.height, label.height + " > " + notice.height)
        verify(label.contentWidth <= label.width + 0.5)
        verify(rectOf(notice).x >= 0 && rectOf(notice).x + notice.width <= testCase.width + 0.5)
        // Its own place in the column: the timeline ends above it and the composer starts below.
        verify(below(pane.messages, notice))
        verify(below(notice, pane.composer))
        verify(rectOf(pane.composer).y + pane.composer.height <= testCase.height + 0.5)
        verify(rectOf(pane.composer).y >= composerTop - notice.height - 1)
    }

    function test_a_click_or_the_time_dismisses_and_a_newer_report_replaces() {
        const notice = pane.outcomeNotice
        fake.report_failure("Первая")
        fake.report_failure("Вторая")
        tryVerify(() => notice.visible && notice.width > 0)
        compare(findChild(notice, "outcomeText").text, "Вторая")
        mouseClick(notice)
        tryVerify(() => !notice.visible)
        // The same text again is news again.
        fake.report_failure("Вторая")
        tryVerify(() => notice.visible)
        // A short stay for the test: the timer runs out by itself.
        notice.show("Файл сохранён", false)
        const timer = notice.hideTimer
        verify(timer.interval >= 3500)
        timer.interval = 50
        timer.restart()
        tryVerify(() => !notice.visible, 2000)
    }

    // A failure shown goes when the person's next message is taken; a success stays its time,
    // and a message the backend refuses leaves the failure.
    function test_a_sent_message_ends_a_failure_shown_data() {
        return [
            { tag: "failure, message taken", failed: true, taken: true, stays: false },
            { tag: "failure, message refused", failed: true, taken: false, stays: true },
            { tag: "success, message taken", failed: false, taken: true, stays: true },
        ]
    }
    function test_a_sent_message_ends_a_failure_shown(data) {
        const notice = pane.outcomeNotice
        fake.conversation_count = 1
        fake.reply("send_message", data.taken)
        if (data.failed) fake.report_failure("Не удалось отправить: сервер недоступен")
        else fake.report_success("Файл сохранён")
        tryVerify(() => notice.visible)
        const field = findChild(pane.composer, "messageComposer")
        field.forceActiveFocus()
        field.text = "Вторая попытка"
        keyClick(Qt.Key_Return)
        compare(fake.countOf("send_message"), 1)
        if (data.stays) verify(notice.visible)
        else tryVerify(() => !notice.visible, 1000)
    }

    function test_reading_time_grows_with_the_text_and_has_a_ceiling() {
        const notice = pane.outcomeNotice
        verify(notice.readingTime("x", true) > notice.readingTime("x", false))
        verify(notice.readingTime("x".repeat(100), true) > notice.readingTime("x", true))
        compare(notice.readingTime("x".repeat(10000), true), 15000)
    }

    function test_the_devices_popup_takes_the_reports_while_open() {
        const notice = pane.outcomeNotice
        fake.report_failure("Код подключения истёк")
        tryVerify(() => notice.visible)
        hostStub.devicesPopup.opened = true
        verify(!notice.visible)
        fake.report_failure("Достигнут лимит устройств")
        verify(!notice.visible)
        hostStub.devicesPopup.opened = false
        verify(!notice.visible, "a report made while the popup showed it is not shown again")
    }
}
