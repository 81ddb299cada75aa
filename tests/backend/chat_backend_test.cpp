// ChatBackend's setter step, set_app_visible and the answers of its operations while the
// backend state holds no store, session or lists.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>

#include <cmath>
#include <functional>
#include <limits>

#include <quoralin/multi_device/link_code.hpp>
#include <quoralin/platform/consent_gate.hpp>

#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/chat_backend.hpp"
#include "quoralin/backend/text_rules.hpp"
#include "qt_test_app.hpp"

namespace {

// A well-formed link code issued by the server this build talks to.
std::string build_origin_code() {
    // The two ids get different fill bytes, so the code carries an account id and a link id that
    // can be told apart.
    std::array<std::uint8_t, 16> account_bytes{}, link_bytes{};
    account_bytes.fill(1);
    link_bytes.fill(2);
    const quoralin::device_trust::Uuid account(account_bytes), link(link_bytes);
    quoralin::device_trust::Key32 capability{};
    // The origin is read from default_target() and not written out, so the code names the same
    // server as the build. The "connect without store" case needs this: the code has to pass the
    // code checks for the call to get as far as the missing store.
    return quoralin::multi_device::encode_manual_link_code(quoralin::client_core::default_target().origin, account,
                                                          link, capability)
        .value();
}

using quoralin::testing::qt_test_app;

// googletest builds a new fixture for each TEST_F, so a status, device id or busy flag set by one
// test does not reach the next. Within one test the backend is shared, which is why the
// table-driven tests below reset the properties they compare before each case.
class ChatBackendTest : public ::testing::Test {
protected:
    void SetUp() override { qt_test_app(); }
    // Static, because it runs inside the initializer of the backend member. The gate arrives by
    // value and is moved on, so the fixture keeps its own shared reference and a test can still
    // read the prompts afterwards.
    static quoralin::backend::BackendServices gated(std::shared_ptr<quoralin::platform::UserConsentGate> gate) {
        quoralin::backend::BackendServices services;
        services.consent_gate = std::move(gate);
        return services;
    }
    quoralin::testing::NoStoreDataFolder no_store;  // before the backend: it is built without a store
    // The consent gate the backend asks; it allows unless told otherwise.
    std::shared_ptr<quoralin::platform::ScriptedConsentGate> gate =
        std::make_shared<quoralin::platform::ScriptedConsentGate>();
    // Members are initialized in declaration order, so this one has to stay below both no_store
    // and gate: moved above gate, it would hand over a pointer that is not constructed yet.
    // Destruction runs in reverse, so the backend goes first.
    ChatBackend backend{gated(gate)};
};

// Counts every change signal of the object.
struct AllSignals {
    explicit AllSignals(ChatBackend& b) {
        const QMetaObject& m = ChatBackend::staticMetaObject;
        // methodOffset() is the index of the first method ChatBackend declares itself, past those
        // inherited from QObject. moc lists signals before slots and invokable methods, so the
        // range covers the first 58 signals in declaration order. The number has to follow the
        // header: a signal declared beyond the 58th would go uncounted.
        for (int i = m.methodOffset(); i < m.methodOffset() + 58; ++i)
            spies.push_back(std::make_unique<QSignalSpy>(&b, m.method(i)));
    }
    // Counts emissions since this object was built; changes made earlier do not show. Tests
    // therefore create it just before the calls that should stay silent.
    int total() const {
        int n = 0;
        for (const auto& s : spies) n += int(s->count());
        return n;
    }
    // Held by pointer because QSignalSpy is a QObject and can be neither copied nor moved into a
    // vector.
    std::vector<std::unique_ptr<QSignalSpy>> spies;
};

// The three parts cover a text, a number and a flag. In each, a write of the value already held
// must stay silent and a write of a different one must signal once.
TEST_F(ChatBackendTest, SetterStepSignalsOnlyRealChanges) {
    QSignalSpy status(&backend, &ChatBackend::statusChanged);
    QString seen_in_handler;
    // The handler reads the property during the emission. It sees the new text only if the setter
    // stores the value before it emits; with the steps swapped it would record the previous
    // status.
    QObject::connect(&backend, &ChatBackend::statusChanged, [&] { seen_in_handler = backend.getStatus(); });

    backend.setStatus(backend.getStatus());
    EXPECT_EQ(status.count(), 0);
    backend.setStatus(QStringLiteral("Сервер"));
    EXPECT_EQ(status.count(), 1);
    EXPECT_EQ(seen_in_handler, QStringLiteral("Сервер")) << "handlers see the new value";
    backend.setStatus(QStringLiteral("сервер"));
    EXPECT_EQ(status.count(), 2) << "letter case counts";

    // QString() is null while the literal "" is empty but not null, yet QString's operator==
    // treats them as equal. So the first write replaces "сервер" and brings the count to 3, and
    // the second changes nothing.
    backend.setStatus(QString());
    EXPECT_EQ(status.count(), 3);
    backend.setStatus(QStringLiteral(""));
    EXPECT_EQ(status.count(), 3) << "a null text equals an empty one";

    QSignalSpy count(&backend, &ChatBackend::message_countChanged);
    // The count starts at 0, so of the writes 0, 7, 7 only the middle one is a change. The flag
    // below likewise starts as false, so only the write of true signals.
    backend.setMessage_count(0);
    backend.setMessage_count(7);
    backend.setMessage_count(7);
    EXPECT_EQ(count.count(), 1);
    QSignalSpy flag(&backend, &ChatBackend::onlineChanged);
    backend.setOnline(false);
    backend.setOnline(true);
    EXPECT_EQ(flag.count(), 1);
}

TEST_F(ChatBackendTest, PropertyWritesThroughTheMetaObjectUseTheSetterStep) {
    QSignalSpy status(&backend, &ChatBackend::statusChanged);
    // setProperty returns true only for a property declared in the meta-object; an undeclared name
    // would become a dynamic property and return false. The result is true even though the value
    // is unchanged, so the signal count has to show that nothing happened.
    EXPECT_TRUE(backend.setProperty("status", backend.getStatus()));
    EXPECT_EQ(status.count(), 0);
    EXPECT_TRUE(backend.setProperty("status", QStringLiteral("из QML")));
    EXPECT_EQ(status.count(), 1);
    EXPECT_EQ(backend.property("status").toString(), QStringLiteral("из QML"));
}

TEST_F(ChatBackendTest, InvokingWithoutAResultSlotRunsAndDropsTheResult) {
    // send_message returns a bool, but no return argument is passed here. A true result means a
    // matching method was found and invoked, and says nothing of what send_message answered; the
    // status text below proves that its body ran.
    EXPECT_TRUE(QMetaObject::invokeMethod(&backend, "send_message", Q_ARG(QString, QStringLiteral("привет"))));
    EXPECT_EQ(backend.getStatus(), QStringLiteral("Сначала создайте или выберите чат"));
    QString keys;
    EXPECT_TRUE(QMetaObject::invokeMethod(&backend, "message_row_keys", Q_RETURN_ARG(QString, keys)));
    EXPECT_EQ(keys, QStringLiteral("[]"));
}

// Only the start of the status is compared, because the text goes on after the colon with the
// reason of the failure. The other values are the defaults the interface shows before anything is
// loaded, so a changed default has to be changed here too.
TEST_F(ChatBackendTest, InitialValuesWithoutAStore) {
    // No data folder, so no store: the status says so instead of waiting for the server.
    EXPECT_TRUE(backend.getStatus().startsWith(QStringLiteral("Не удалось открыть локальное хранилище: ")))
        << backend.getStatus().toStdString();
    EXPECT_EQ(backend.getChat_creation_state(), QStringLiteral("idle"));
    EXPECT_EQ(backend.getProfile_status_emoji(), QStringLiteral("💬"));
    EXPECT_EQ(backend.getProfile_accent(), QStringLiteral("#4DA3FF"));
    EXPECT_EQ(backend.getPeer_presence(), QStringLiteral("Статус неизвестен"));
    EXPECT_EQ(backend.getVoice_volume(), 100);
    // -1 means no message is playing; 0 could not serve for that, since it is a valid message
    // index.
    EXPECT_EQ(backend.getVoice_player_index(), -1);
    EXPECT_TRUE(backend.getNotifications_enabled());
    EXPECT_TRUE(backend.getAuto_download_media());
    EXPECT_EQ(backend.getLanguage(), QStringLiteral("ru"));
    EXPECT_EQ(backend.getTheme(), QStringLiteral("system"));
    EXPECT_EQ(backend.getMotion_mode(), QStringLiteral("system"));
    EXPECT_EQ(backend.getCall_state(), QStringLiteral("Нет активного звонка"));
    EXPECT_EQ(backend.getCall_phase(), QStringLiteral("idle"));
    EXPECT_EQ(backend.getDevice_trust_state(), QStringLiteral("not_verified"));
    EXPECT_EQ(backend.getDevice_link_state(), QStringLiteral("idle"));
    EXPECT_EQ(backend.getTarget_link_state(), QStringLiteral("idle"));
    EXPECT_FALSE(backend.getActivated());
    EXPECT_FALSE(backend.getPlaying_voice());
}

TEST_F(ChatBackendTest, SetAppVisibleChangesNoPropertyButBothFlags) {
    AllSignals all(backend);
    // The pointer is taken once, before the loop, so the calls have to update the object it
    // already refers to. Replacing the shared object with a new one would leave this holder with
    // an old value and fail the test.
    auto shared = backend.state().sync.app_visible_shared;
    // The sequence goes through both directions, true after false and false after true, so a flag
    // that is only ever raised would be caught by the last step.
    for (bool visible : {false, true, false}) {
        backend.set_app_visible(visible);
        EXPECT_EQ(backend.state().sync.app_visible, visible);
        EXPECT_EQ(shared->load(), visible);
    }
    EXPECT_EQ(all.total(), 0);
}

TEST_F(ChatBackendTest, AccessorsAnswerTheirOutOfRangeValues) {
    // The indexes stand for a negative one, the first row and one further on. With empty lists
    // even 0 is out of range.
    for (int index : {-5, 0, 3}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(backend.message_at(index), QString());
        EXPECT_FALSE(backend.message_is_own(index));
        // Not every fallback is zero or empty: the ratio answers 1.6 and the voice peak 3, so a
        // row that is gone still yields usable dimensions.
        EXPECT_DOUBLE_EQ(backend.message_attachment_ratio(index), 1.6);
        EXPECT_EQ(backend.message_voice_peak(index, 4), 3);
        EXPECT_DOUBLE_EQ(backend.message_created_at_ms(index), 0.0);
        EXPECT_EQ(backend.conversation_title_at(index), QString());
        EXPECT_EQ(backend.conversation_unread_at(index), 0);
        EXPECT_EQ(backend.account_device_at(index), QString());
        EXPECT_FALSE(backend.load_reply_target(index));
    }
    EXPECT_EQ(backend.message_row_keys(), QStringLiteral("[]"));
    // No position to restore is told by the index -1; the offset 0.0 alone would look like a real
    // position.
    EXPECT_EQ(backend.restore_message_index(), -1);
    EXPECT_DOUBLE_EQ(backend.restore_message_offset(), 0.0);
    EXPECT_FALSE(backend.draft_save_failed());
    EXPECT_FALSE(backend.is_safe_external_link(QString()));
}

// A well-formed id that belongs to no loaded message or chat. It gets calls past the id check, so
// that the checks behind it can be reached.
const QString kId = QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301");

TEST_F(ChatBackendTest, DraftsWithoutASaver) {
    // The two answers differ: a malformed id gives an empty object, a well-formed id without a
    // draft gives null.
    EXPECT_EQ(backend.load_conversation_draft(QStringLiteral("not-an-id")), QStringLiteral("{}"));
    EXPECT_EQ(backend.load_conversation_draft(kId), QStringLiteral("null"));

    const QString before = backend.getStatus();
    struct Case {
        QString id;
        QString value;
    };
    // Refused before the saver is consulted: the status stays.
    const Case silent[] = {
        {QStringLiteral("nope"), QStringLiteral("{}")},
        {kId, QStringLiteral("{not json")},
        {kId, QString(65537, u'1')},
        {kId, QString(129, u'[') + QString(129, u']')},
        {kId, QStringLiteral("{} x")},
        {kId, QStringLiteral("[1,]")},
        {kId, QStringLiteral("\"\\q\"")},
        {kId, QStringLiteral("01")},
        {kId, QString()},
    };
    // These fail on the id or the value alone. Two sit one step past a limit: 65537 characters
    // against 65536, and 129 nested arrays against 128. The others break JSON grammar: text after
    // the value, a trailing comma, an unknown escape, a leading zero, no value at all.
    for (const auto& c : silent) {
        EXPECT_FALSE(backend.save_conversation_draft(c.id, c.value));
        EXPECT_EQ(backend.getStatus(), before);
    }
    // These values pass validation and stop only at the missing saver. The result is false here as
    // well, so the status is what tells the two groups apart. Bare scalars and surrounding spaces
    // are accepted, and so are exactly 65536 characters and 128 levels. The 300 nines with e999
    // overflow a double yet pass, so numbers are checked by their form and not by their range.
    for (const QString& value : {QStringLiteral("{\"text\":\"hi\"}"), QStringLiteral("[1,2]"), QStringLiteral(" 5 "),
                                 QStringLiteral("-1.5e+300"), QStringLiteral("\"\\u00e9\\n\""), QStringLiteral("null"),
                                 QString(65536, u'1'), QString(300, u'9') + QStringLiteral(".5e999"), QString(128, u'[') + QString(128, u']')}) {
        // Puts the old text back, so the failure message has to be set anew by this value and
        // cannot be left over from the previous one.
        backend.setStatus(before);
        EXPECT_FALSE(backend.save_conversation_draft(kId, value));
        EXPECT_EQ(backend.getStatus(), QStringLiteral("Не удалось поставить черновик на сохранение"));
    }
}

// One call with the outcome expected of it. Where the operation returns a bool, the lambda checks
// that itself, so the loop only compares the status, the busy flag and the reports.
struct StatusCase {
    const char* name;
    std::function<void(ChatBackend&)> call;
    QString status;  // empty: the status stays unchanged
    bool reported = false;  // the window is told of it as a failure, not only the status
};

TEST_F(ChatBackendTest, OperationsStopAtTheirMissingStateChecks) {
    // The inputs are chosen to fall just behind the previous check, which fixes the order of the
    // checks. For example, ж takes 2 bytes in UTF-8: 2049 of them are 4098 bytes and exceed 4096,
    // while 2048 are exactly 4096, pass, and meet the missing chat. In the same way a device name
    // of 81 я is refused, while 48 pass and the link code is judged next.
    const StatusCase cases[] = {
        {"send empty", [](ChatBackend& b) { EXPECT_FALSE(b.send_message(QStringLiteral("  \n"))); }, {}},
        {"send too long", [](ChatBackend& b) { EXPECT_FALSE(b.send_message(QString(2049, QChar(0x0436)))); },
         QStringLiteral("Сообщение длиннее 4096 байт"), true},
        {"send without chat", [](ChatBackend& b) { EXPECT_FALSE(b.send_message(QString(2048, QChar(0x0436)))); },
         QStringLiteral("Сначала создайте или выберите чат"), true},
        {"reply bad target", [](ChatBackend& b) { EXPECT_FALSE(b.send_reply(QStringLiteral("x"), QStringLiteral("ok"))); },
         QStringLiteral("Исходное сообщение не найдено"), true},
        {"reply empty", [=](ChatBackend& b) { EXPECT_FALSE(b.send_reply(kId, QStringLiteral(" "))); },
         QStringLiteral("Сократите ответ до 4096 байт. Текст сохранён в поле ввода."), true},
        {"reply not loaded", [=](ChatBackend& b) { EXPECT_FALSE(b.send_reply(kId, QStringLiteral("ok"))); },
         QStringLiteral("Исходное сообщение больше не загружено"), true},
        {"edit by bad id", [](ChatBackend& b) { b.edit_message_by_id(QStringLiteral("x"), QStringLiteral("t")); }, {}},
        {"edit by id", [=](ChatBackend& b) { b.edit_message_by_id(QStringLiteral("{") + kId + u'}', QStringLiteral("t")); },
         QStringLiteral("Сообщение больше не доступно для редактирования"), true},
        {"retry", [=](ChatBackend& b) { b.retry_message_by_id(QStringLiteral("urn:uuid:") + kId); },
         QStringLiteral("Локальное хранилище недоступно"), true},
        {"activate blank", [](ChatBackend& b) { b.activate(QStringLiteral("   "), QStringLiteral("Аня")); },
         QStringLiteral("Введите приглашение и имя")},
        // A new device would replace the session of whatever account the missing store holds.
        {"activate without store", [](ChatBackend& b) { b.activate(QStringLiteral("invite"), QStringLiteral("Аня")); },
         backend.getStore_failure(), true},
        {"connect blank name", [](ChatBackend& b) { b.connect_existing_account(QStringLiteral("code"), QStringLiteral(" ")); },
         QStringLiteral("Введите имя этого устройства"), true},
        {"connect long name",
         [](ChatBackend& b) { b.connect_existing_account(QStringLiteral("code"), QString(81, u'я')); },
         QStringLiteral("Введите имя этого устройства"), true},
        {"connect bad code",
         [](ChatBackend& b) { b.connect_existing_account(QStringLiteral("code"), QString(48, u'я')); },
         QStringLiteral("Код подключения повреждён или неполный"), true},
        {"connect without store",
         [](ChatBackend& b) { b.connect_existing_account(QString::fromStdString(build_origin_code()), QString(48, u'я')); },
         QStringLiteral("Локальное хранилище недоступно"), true},
        {"voice without chat", [](ChatBackend& b) { b.start_voice_recording(); },
         QStringLiteral("Сначала создайте или выберите чат"), true},
        {"attachment not a file url", [](ChatBackend& b) { b.send_attachment(QStringLiteral("/tmp/x")); },
         QStringLiteral("Выберите локальный файл"), true},
        {"attachment missing",
         [](ChatBackend& b) { b.send_attachment(QStringLiteral("file:///nonexistent/quoralin/x.bin")); },
         QStringLiteral("Не удалось открыть выбранный файл"), true},
        {"start sync without session", [](ChatBackend& b) { b.start_sync(); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A known text that no operation sets, so that an unchanged status can be told from one
        // that was rewritten.
        backend.setStatus(QStringLiteral("before"));
        // Created anew for each case and after the reset above, so it holds the reports of this
        // one call.
        QSignalSpy reports(&backend, &ChatBackend::outcomeReported);
        c.call(backend);
        EXPECT_EQ(backend.getStatus(), c.status.isEmpty() ? QStringLiteral("before") : c.status);
        EXPECT_FALSE(backend.getBusy());
        // ASSERT and not EXPECT, because reports[0] below must exist. A mismatch ends the whole
        // test, including the cases that follow.
        ASSERT_EQ(reports.count(), c.reported ? 1 : 0);
        if (c.reported) {
            // The first argument of the signal is the text, the same as in the status; the second
            // is true for a failure.
            EXPECT_EQ(reports[0][0].toString(), c.status);
            EXPECT_TRUE(reports[0][1].toBool());
        }
    }
}

TEST_F(ChatBackendTest, EmptyAttachmentIsRefusedBySize) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("empty.txt"));
    // Opening for writing creates the file, and the temporary QFile closes it at the end of the
    // statement, which leaves 0 bytes on disk. The file can thus be opened, and the refusal comes
    // from the size check.
    QFile(path).open(QIODevice::WriteOnly);
    // The path goes in as a file URL, because a plain path is turned down earlier with a different
    // message.
    backend.send_attachment(QUrl::fromLocalFile(path).toString());
    EXPECT_EQ(backend.getStatus(), QStringLiteral("Размер файла должен быть от 1 байта до 512 МБ"));
}

TEST_F(ChatBackendTest, ChatCreationFailsInOrder) {
    const QString own = QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
    // An empty device_id stands for a backend that does not know its own device. The error is
    // expected both as the status and as the creation error.
    struct Case {
        const char* name;
        QString device_id;
        std::function<void(ChatBackend&)> call;
        QString error;
    };
    // For a direct chat the checks run in this order: peer id, own id, peer equal to own, session.
    // Ids are trimmed and compared after parsing, so the upper-case form of the own id still
    // counts as the same device. For a group the own id comes first: "x" is no valid member, yet
    // the missing own id is what gets reported.
    const Case cases[] = {
        {"direct bad peer", own, [](ChatBackend& b) { b.create_direct(QStringLiteral("x"), {}); },
         QStringLiteral("Некорректный ID устройства")},
        {"direct no own id", {}, [=](ChatBackend& b) { b.create_direct(QStringLiteral(" ") + own + u' ', {}); },
         QStringLiteral("Не удалось определить устройство. Войдите в аккаунт заново.")},
        {"direct self", own, [=](ChatBackend& b) { b.create_direct(own.toUpper(), {}); },
         QStringLiteral("Нельзя создать чат с этим же устройством")},
        {"direct no session", own,
         [](ChatBackend& b) { b.create_direct(QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3302"), {}); },
         QStringLiteral("Сессия недоступна. Войдите в аккаунт заново.")},
        {"group no own id", {}, [](ChatBackend& b) { b.create_group(QStringLiteral("x"), QStringLiteral("t")); },
         QStringLiteral("Не удалось определить устройство. Войдите в аккаунт заново.")},
        {"group only self", own, [=](ChatBackend& b) { b.create_group(own + u',' + own, QStringLiteral("t")); },
         QStringLiteral("Для группы нужен минимум один контакт")},
        {"group one bad piece", own,
         [](ChatBackend& b) {
             // One malformed piece refuses the whole list, although the id before the semicolon is
             // valid. Dropping bad pieces silently would create a group without someone the user
             // named.
             b.create_group(QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3302;bad"), QStringLiteral("t"));
         },
         QStringLiteral("Для группы нужен минимум один контакт")},
        {"group no title", own,
         [](ChatBackend& b) { b.create_group(QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3302"), QStringLiteral(" ")); },
         QStringLiteral("Укажите название группы")},
        {"group no session", own,
         [](ChatBackend& b) {
             // Spaces and tabs separate ids as well, and the empty pieces between them are
             // ignored. Both ids are accepted, so the call gets as far as the session check.
             b.create_group(QStringLiteral(" 3f2504e0-4f89-11d3-9a0c-0305e82c3302 \t3f2504e0-4f89-11d3-9a0c-0305e82c3303"),
                            QStringLiteral("Друзья"));
         },
         QStringLiteral("Сессия недоступна. Войдите в аккаунт заново.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.setDevice_id(c.device_id);
        backend.setStatus(QStringLiteral("before"));
        // The handlers append in the order of emission, and the state handler appends the state
        // itself, so the list shows what an observer sees and when.
        QStringList order;
        auto a = QObject::connect(&backend, &ChatBackend::statusChanged, [&] { order << "status"; });
        auto b = QObject::connect(&backend, &ChatBackend::chat_creation_errorChanged, [&] { order << "error"; });
        auto s = QObject::connect(&backend, &ChatBackend::chat_creation_stateChanged,
                                  [&] { order << backend.getChat_creation_state(); });
        c.call(backend);
        // Disconnected before the state is reset below, and before the list that the lambdas refer
        // to goes out of scope at the end of this round.
        QObject::disconnect(a);
        QObject::disconnect(b);
        QObject::disconnect(s);
        EXPECT_EQ(backend.getStatus(), c.error);
        EXPECT_EQ(backend.getChat_creation_error(), c.error);
        EXPECT_EQ(backend.getChat_creation_state(), QStringLiteral("failed"));
        // Only the last three entries count, as earlier steps of the call may signal too. The
        // state comes last, so a handler that reacts to "failed" already reads the final status
        // and error. Two neighbouring group cases share one error text and still expect an "error"
        // entry, which requires the call to clear the old error first.
        EXPECT_EQ(order.mid(order.size() - 3), (QStringList{"status", "error", "failed"}));
        EXPECT_FALSE(backend.getBusy());
        backend.setChat_creation_state(QStringLiteral("idle"));
    }
    backend.setBusy(true);
    backend.setStatus(QStringLiteral("before"));
    // The same bad peer id gave an error in the first case of the table; here the busy flag is
    // looked at before it.
    backend.create_direct(QStringLiteral("x"), {});
    EXPECT_EQ(backend.getStatus(), QStringLiteral("before")) << "a busy backend ignores creation";
}

TEST_F(ChatBackendTest, PreferencesTakeEffectWithoutAStore) {
    QSignalSpy revision(&backend, &ChatBackend::transcript_revisionChanged);
    // Codes are compared with their letter case: "EN" does not select English, "en" does. The
    // theme below follows the same rule with "Dark" and "dark".
    backend.update_language(QStringLiteral("EN"));
    EXPECT_EQ(backend.getLanguage(), QStringLiteral("ru"));
    backend.update_language(QStringLiteral("en"));
    EXPECT_EQ(backend.getLanguage(), QStringLiteral("en"));
    // The refused "EN" raises the revision too, so the count does not depend on whether the
    // language changed.
    EXPECT_EQ(revision.count(), 2) << "raised on every call";
    // At the largest int the revision stays where it is. Adding one would be signed overflow,
    // which is undefined behaviour.
    backend.setTranscript_revision(std::numeric_limits<int>::max());
    backend.update_language(QStringLiteral("en"));
    EXPECT_EQ(backend.getTranscript_revision(), std::numeric_limits<int>::max());

    backend.update_theme(QStringLiteral("Dark"));
    EXPECT_EQ(backend.getTheme(), QStringLiteral("system"));
    backend.update_theme(QStringLiteral("dark"));
    EXPECT_EQ(backend.getTheme(), QStringLiteral("dark"));

    backend.update_motion_mode(QStringLiteral("reduced"));
    EXPECT_EQ(backend.getMotion_mode(), QStringLiteral("reduced"));
    EXPECT_TRUE(backend.getReduced_motion());
    // An unknown mode does not keep the previous choice: after "reduced" the result is "system",
    // and the reduced_motion flag is switched off with it.
    backend.update_motion_mode(QStringLiteral("slow"));
    EXPECT_EQ(backend.getMotion_mode(), QStringLiteral("system"));
    EXPECT_FALSE(backend.getReduced_motion());

    // The volume is clamped to 50..200: 30 and -4 become 50, 250 becomes 200, and 120 passes
    // unchanged.
    for (auto [in, out] : {std::pair{30, 50}, {250, 200}, {-4, 50}, {120, 120}}) {
        backend.update_voice_volume(in);
        EXPECT_EQ(backend.getVoice_volume(), out);
    }

    backend.update_preference(QStringLiteral("screenshots_allowed"), false);
    EXPECT_FALSE(backend.getScreenshots_allowed());
    // Built after the preference change above, so that its signal is not counted. An unknown
    // preference name and a profile update without a store must both leave the watched properties
    // alone.
    AllSignals all(backend);
    backend.update_preference(QStringLiteral("unknown_switch"), false);
    backend.update_profile(QStringLiteral("Аня"), {}, {}, {}, QStringLiteral("#7C6CF2"));
    EXPECT_EQ(all.total(), 0);
}

TEST_F(ChatBackendTest, SearchAndViewerState) {
    // A blank query is kept as typed but does not switch the search on, so the stored text and the
    // active flag have to be read separately.
    backend.search_messages(QStringLiteral("  "), true);
    EXPECT_FALSE(backend.getMessage_search_active());
    EXPECT_EQ(backend.state().timeline.message_query, QStringLiteral("  "));
    backend.search_messages(QStringLiteral(" слово "), true);
    EXPECT_TRUE(backend.getMessage_search_active());
    EXPECT_TRUE(backend.state().timeline.message_query_fuzzy);
    backend.clear_message_search();
    EXPECT_FALSE(backend.getMessage_search_active());
    EXPECT_TRUE(backend.state().timeline.message_query.isEmpty());
    EXPECT_FALSE(backend.state().timeline.message_query_fuzzy);

    // The setters stage an open viewer directly, since no attachment is loaded that could open
    // one. Closing has to clear source and kind as well as the flag.
    backend.setMedia_viewer_open(true);
    backend.setMedia_viewer_source(QStringLiteral("file:///x.png"));
    backend.setMedia_viewer_kind(QStringLiteral("image"));
    backend.close_attachment_viewer();
    EXPECT_FALSE(backend.getMedia_viewer_open());
    EXPECT_TRUE(backend.getMedia_viewer_source().isEmpty());
    EXPECT_TRUE(backend.getMedia_viewer_kind().isEmpty());

    backend.setCall_phase(QStringLiteral("ended"));
    backend.setCall_detail(QStringLiteral("Звонок завершён"));
    backend.dismiss_call_feedback();
    EXPECT_EQ(backend.getCall_phase(), QStringLiteral("idle"));
    EXPECT_TRUE(backend.getCall_detail().isEmpty());

    // With no chat selected the call is refused, but the phase does not stay idle: it moves to an
    // error phase next to the status text.
    backend.toggle_call();
    EXPECT_EQ(backend.getStatus(), QStringLiteral("Сначала выберите прямой чат"));
    EXPECT_EQ(backend.getCall_phase(), QStringLiteral("privacy_error"));

    backend.refresh_account_devices();
    EXPECT_EQ(backend.getDevice_trust_state(), QStringLiteral("unavailable"));
    // The user confirms first; only then are the missing store and session found.
    backend.begin_device_link(QStringLiteral("Ноутбук"), QStringLiteral("linux"));
    EXPECT_EQ(backend.getDevice_link_state(), QStringLiteral("unavailable"));
    // The link ended as unavailable and the gate was still asked once, so the question comes
    // before the state checks. The count covers the whole test, so the calls above must not have
    // prompted either.
    EXPECT_EQ(gate->prompts().size(), 1u);
    // Stages a link in progress with its comparison text; cancelling must reset both, or the old
    // text would remain beside an idle state.
    backend.setTarget_link_state(QStringLiteral("sas"));
    backend.setTarget_link_sas(QStringLiteral("a b c"));
    backend.cancel_existing_account_link();
    EXPECT_EQ(backend.getTarget_link_state(), QStringLiteral("idle"));
    EXPECT_TRUE(backend.getTarget_link_sas().isEmpty());
}

TEST(TextRules, UuidTextForms) {
    using quoralin::backend::parse_uuid_text;
    using quoralin::backend::uuid_text;
    const QString canonical = QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
    // Upper case, no hyphens, braces and the urn:uuid: prefix are accepted, and uuid_text turns
    // each of them into the lower-case hyphenated form. Ids can therefore be compared as text
    // after a round trip.
    for (const QString& form : {canonical, canonical.toUpper(), QStringLiteral("3F2504E04F8911D39A0C0305E82C3301"),
                                u'{' + canonical + u'}', QStringLiteral("urn:uuid:") + canonical}) {
        SCOPED_TRACE(form.toStdString());
        auto id = parse_uuid_text(form);
        ASSERT_TRUE(id);
        EXPECT_EQ(uuid_text(*id), canonical);
    }
    EXPECT_TRUE(parse_uuid_text(QStringLiteral("00000000-0000-0000-0000-000000000000")));
    // Among the refused are a text one digit short, a non-hex letter, an unclosed brace and a
    // misplaced hyphen that keeps the length at 36. A leading space is refused too, so a caller
    // that accepts padded input has to trim it first, as create_direct does.
    for (const QString& bad : {QString(), QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c330"),
                               QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c330g"), u'{' + canonical,
                               QStringLiteral(" ") + canonical, QStringLiteral("3f2504e04f89-11d3-9a0c-0305e82c3301-"),
                               QStringLiteral("uuid:") + canonical}) {
        EXPECT_FALSE(parse_uuid_text(bad)) << bad.toStdString();
    }
}

TEST(TextRules, Utf8SizeCountsUnpairedSurrogatesAsReplacement) {
    using quoralin::backend::utf8_size;
    EXPECT_EQ(utf8_size(QStringLiteral("a")), 1u);
    EXPECT_EQ(utf8_size(QStringLiteral("ж")), 2u);
    EXPECT_EQ(utf8_size(QStringLiteral("€")), 3u);
    // The emoji is two UTF-16 units that form one code point, so it counts 4 bytes and not 3 for
    // each unit.
    EXPECT_EQ(utf8_size(QStringLiteral("😀")), 4u);
    EXPECT_EQ(utf8_size(QString(QChar(0xD83D))), 3u);
    // Low before high is no valid pair. Each half counts as U+FFFD, which takes 3 bytes, so the
    // sum is 6.
    EXPECT_EQ(utf8_size(QString(QChar(0xDE00)) + QChar(0xD83D)), 6u);
}

}  // namespace
