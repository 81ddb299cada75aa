// Message operations over a real store: refusals and their texts, what is queued, the notes
// conversation kept on this device, and the result texts of the delivery worker.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <sqlite3.h>

#include <quoralin/store/queues.hpp>
#include <quoralin/store/read_state.hpp>

#include "quoralin/backend/message_send.hpp"
#include "quoralin/backend/model_reload.hpp"
#include "operation_fixture.hpp"

namespace {

using namespace quoralin::testing;
namespace backend = quoralin::backend;

std::size_t queued(const SeededStore& s) { return *store::pending_send_count(s.db()); }

// Stands in for encryption and the server: promotes what is due, then marks the outbox sent.
// `fail_new` records a failed attempt for every new plaintext instead.
class FakePipeline {
public:
    explicit FakePipeline(backend::BackendServices& services, bool fail_new = false) {
        backend::OutgoingSteps steps;
        steps.prepare = [fail_new](const backend::MessageSendJob& job) -> backend::StepResult<std::size_t> {
            auto claims = store::claim_pending_plaintexts(job.store, job.started_at_ms + 1, 32);
            if (!claims) return tl::unexpected(backend::StepFailure{false, claims.error().message()});
            for (const auto& claim : *claims) {
                if (fail_new) {
                    // As in the real step, an item whose failure is not recorded waits out its lease.
                    (void)store::record_pending_plaintext_failure(job.store, claim.lease(), job.started_at_ms,
                                                                  "no roster");
                    continue;
                }
                auto snapshot = store::load_crypto_snapshot(job.store);
                if (!snapshot) return tl::unexpected(backend::StepFailure{false, snapshot.error().full()});
                // A snapshot another item wrote meanwhile refuses the promotion; that item stays queued
                // for the next pass, which the tests rely on.
                (void)store::promote_pending_plaintext(job.store, claim, bytes("cipher"),
                                                       store::SnapshotExpectation::from_loaded(*snapshot), bytes("s"));
            }
            return claims->size();
        };
        steps.flush = [](const backend::MessageSendJob& job) -> backend::StepResult<std::size_t> {
            auto claims = store::claim_outbox_batch(job.store, job.started_at_ms + 1, 32);
            if (!claims) return tl::unexpected(backend::StepFailure{false, claims.error().message()});
            std::size_t sent = 0;
            for (const auto& claim : *claims) {
                store::CachedEvent event{++sequence, claim.conversation_id, uid(SeededStore::kOwnDevice),
                                         claim.client_event_id, claim.event_kind, claim.ciphertext, {}};
                if (store::mark_outbox_sent(job.store, claim.client_event_id, event)) ++sent;
            }
            return sent;
        };
        services.outgoing_steps = std::move(steps);
    }
    static inline std::uint64_t sequence = 0;
};

class MessageOps : public ::testing::Test, public SignedIn {};

TEST_F(MessageOps, SendRefusalsAndLimits) {
    auto b = make_backend();
    b->setStatus("x");
    EXPECT_FALSE(b->send_message("   "));
    EXPECT_EQ(b->getStatus(), u"x");
    EXPECT_FALSE(b->send_message(QString(4097, u'a')));
    EXPECT_EQ(b->getStatus(), u"Сообщение длиннее 4096 байт");
    EXPECT_FALSE(b->send_message(QString(2049, u'ж')));
    EXPECT_EQ(b->getStatus(), u"Сообщение длиннее 4096 байт");
    EXPECT_EQ(queued(*this), 0u);

    b->state_mut().session.e2ee_key.reset();
    EXPECT_FALSE(b->send_message("привет"));
    EXPECT_EQ(b->getStatus(), u"Хранилище E2EE недоступно · отправка запрещена");
    b->state_mut().session.e2ee_key.emplace();
    b->setStatus("x");
    b->setDevice_id("device");
    EXPECT_FALSE(b->send_message("привет"));
    EXPECT_EQ(b->getStatus(), u"Не удалось определить устройство. Войдите в аккаунт заново.");
    b->state_mut().session.access_token.reset();
    EXPECT_FALSE(b->send_message("привет"));
    EXPECT_EQ(b->getStatus(), u"Сессия недоступна. Войдите в аккаунт заново.");
    b->state_mut().conversations.selected_conversation.reset();
    EXPECT_FALSE(b->send_message("привет"));
    EXPECT_EQ(b->getStatus(), u"Сначала создайте или выберите чат");
    EXPECT_EQ(queued(*this), 0u);
}

TEST_F(MessageOps, ASendIsQueuedShownPendingAndDelivered) {
    FakePipeline pipeline(services);
    auto b = make_backend();
    EXPECT_TRUE(b->send_message(QString(4095, u'a') + "b  "));
    EXPECT_EQ(b->getStatus(), u"Сообщение сохранено · отправляем…");
    ASSERT_EQ(b->getMessage_count(), 1);
    EXPECT_TRUE(b->message_is_pending(0));
    ASSERT_TRUE(process_events_until([&] { return b->getStatus() == u"Сообщение доставлено в облако"; }));
    EXPECT_FALSE(b->message_is_pending(0));
    EXPECT_EQ(queued(*this), 0u);
}

// The composer saves its draft while the user types; a process killed right after the send
// returns must not bring the sent text back as that draft, for a message or for a reply.
TEST_F(MessageOps, ASentTextIsNoLongerTheStoredDraft) {
    FakePipeline pipeline(services);
    auto b = make_backend();
    const QString chat = b->getSelected_conversation_id();
    const std::string key = "ui_chat_draft_" + chat.toStdString();
    auto stored = [&] {
        auto value = store::get_metadata(db(), key);
        return value && *value ? **value : std::string();
    };
    const QString typed = QStringLiteral(R"({"text":"уходит сейчас","replyId":"","preview":"","selection":13})");
    ASSERT_TRUE(b->save_conversation_draft(chat, typed));
    ASSERT_TRUE(process_events_until([&] { return stored().find("уходит сейчас") != std::string::npos; }));
    // A later keystroke still waits in the saver when the send comes.
    ASSERT_TRUE(b->save_conversation_draft(chat, QStringLiteral(R"({"text":"уходит сейчас!","replyId":"","preview":"","selection":14})")));
    ASSERT_TRUE(b->send_message("уходит сейчас!"));
    EXPECT_EQ(stored().find("уходит"), std::string::npos) << stored();
    EXPECT_EQ(b->load_conversation_draft(chat).indexOf(u"уходит"), -1);
    ASSERT_TRUE(process_events_until([&] { return b->getStatus() == u"Сообщение доставлено в облако"; }));
    EXPECT_EQ(stored().find("уходит"), std::string::npos) << "the saver never writes the old draft back";

    ASSERT_TRUE(b->save_conversation_draft(chat, QStringLiteral(R"({"text":"ответ","replyId":"x","preview":"","selection":5})")));
    ASSERT_TRUE(b->send_reply(b->message_event_id(0), "ответ"));
    EXPECT_EQ(stored().find("ответ"), std::string::npos) << stored();
    // The reply's worker must be done before the fixture's store goes away.
    ASSERT_TRUE(process_events_until([&] { return b->getStatus() == u"Ответ доставлен в облако"; }));
}

// The draft a send leaves behind is the composer's empty state, byte for byte.
TEST_F(MessageOps, ASendStoresTheEmptyDraft) {
    FakePipeline pipeline(services);
    auto b = make_backend();
    const QString chat = b->getSelected_conversation_id();
    ASSERT_TRUE(b->save_conversation_draft(chat, QStringLiteral(R"({"text":"x","replyId":"","preview":"","selection":1})")));
    ASSERT_TRUE(b->send_message("x"));
    const auto stored = store::get_metadata(db(), "ui_chat_draft_" + chat.toStdString());
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, R"({"text":"","replyId":"","preview":"","selection":0})");
    ASSERT_TRUE(process_events_until([&] { return b->getStatus() == u"Сообщение доставлено в облако"; }));
}

// A queue table with a column this version does not fill (a store a newer version wrote) refuses
// the row: the person is told it was not saved, nothing shows as pending and no worker runs.
TEST_F(MessageOps, ARowTheQueueRefusesIsNotReportedAsQueued) {
    FakePipeline pipeline(services);
    auto b = make_backend();
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db_path().c_str(), &raw), SQLITE_OK);
        for (const char* sql :
             {"PRAGMA writable_schema = ON",
              "UPDATE sqlite_schema SET sql = substr(sql, 1, instr(sql, '(')) || 'newer_field TEXT NOT NULL, ' || "
              "substr(sql, instr(sql, '(') + 1) WHERE type = 'table' AND name = 'pending_plaintext_messages'",
              "PRAGMA writable_schema = OFF"})
            EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
        sqlite3_close(raw);
    }
    const int shown = b->getMessage_count();
    QSignalSpy reports(b.get(), &ChatBackend::outcomeReported);
    EXPECT_FALSE(b->send_message("не потеряется"));
    const QString refused = QStringLiteral("Не удалось сохранить сообщение: ");
    EXPECT_TRUE(b->getStatus().startsWith(refused)) << b->getStatus().toStdString();
    EXPECT_TRUE(b->getStatus().contains(u"NOT NULL constraint failed: pending_plaintext_messages.newer_field"))
        << b->getStatus().toStdString();
    ASSERT_EQ(reports.count(), 1);
    EXPECT_EQ(b->getMessage_count(), shown);
    EXPECT_EQ(queued(*this), 0u);
    // Nothing is left to report it as sent or waiting later.
    (void)process_events_until([] { return false; }, 300);
    EXPECT_TRUE(b->getStatus().startsWith(refused)) << b->getStatus().toStdString();
}

TEST_F(MessageOps, AnOlderItemDeliveredDoesNotCountAsThisOne) {
    FakePipeline pipeline(services, /*fail_new=*/true);
    auto b = make_backend();
    int older = 70;
    const struct {
        const char* name;
        std::function<void(ChatBackend&)> call;
        QString waiting;
    } cases[] = {
        {"send", [](ChatBackend& x) { x.send_message("новое"); }, "Офлайн · сообщение ждёт сеть"},
        {"reply", [](ChatBackend& x) { x.send_reply(x.message_event_id(0), "ответ"); }, "Ответ ждёт сеть"},
        {"edit", [](ChatBackend& x) { x.edit_message_by_id(x.message_event_id(0), "правка"); }, "Изменение ждёт сеть"},
        {"delete", [](ChatBackend& x) { x.delete_message_by_id(x.message_event_id(0)); }, "Удаление ждёт сеть"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Delivered by this flush: an item queued earlier in another chat (this chat's later items
        // wait behind its failed ones).
        ++older;
        auto snapshot = store::load_crypto_snapshot(db());
        ASSERT_TRUE(store::enqueue_outbox_event(db(), uid(older), uid(older + 100), "m.olm.v2.outbox", bytes("c"), "text",
                                                bytes("old"), store::SnapshotExpectation::from_loaded(*snapshot),
                                                bytes("s" + std::to_string(older)), 1));
        backend::reload_models(*b);
        b->setStatus("x");
        c.call(*b);
        ASSERT_TRUE(process_events_until([&] { return b->getStatus() == c.waiting; })) << b->getStatus().toStdString();
        EXPECT_EQ((*store::outbox_item_status(db(), uid(older)))->state, store::QueueState::sent);
    }
}

TEST_F(MessageOps, WorkerFailureTexts) {
    // Each case puts its steps here; the backend's steps run whichever are in place.
    auto current = std::make_shared<backend::OutgoingSteps>();
    services.outgoing_steps.prepare = [current](const backend::MessageSendJob& job) { return current->prepare(job); };
    services.outgoing_steps.flush = [current](const backend::MessageSendJob& job) { return current->flush(job); };
    auto b = make_backend();
    const struct {
        const char* name;
        backend::StepFailure prepare;
        std::optional<backend::StepFailure> flush;
        QString text;
        bool failure;  // shown to the person; a queued item that waits for the loop is not
    } cases[] = {
        {"no e2ee client", {true, "x"}, std::nullopt, "Не удалось запустить E2EE", true},
        {"encryption failed", {false, "offline"}, std::nullopt, "Очередь ждёт сеть: offline", false},
        {"no sender client", {}, backend::StepFailure{true, "x"}, "Не удалось запустить синхронизацию", true},
        {"flush failed", {}, backend::StepFailure{false, "db"}, "Сообщение зашифровано и осталось в outbox", false},
        // A full disk is named as such: the queue does not wait for the network.
        {"encryption met a full disk",
         backend::step_failure(quoralin::Error("SQLITE_FULL (13): database or disk is full").context("store the outbox item")),
         std::nullopt, "Сообщение в очереди · на диске нет места", false},
        {"flush met a full disk", {}, backend::step_failure(quoralin::Error("SQLITE_FULL (13): database or disk is full")),
         "Сообщение в очереди · на диске нет места", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend::OutgoingSteps steps;
        const bool prepare_fails = !c.prepare.message.empty();
        steps.prepare = [c, prepare_fails](const backend::MessageSendJob&) -> backend::StepResult<std::size_t> {
            if (prepare_fails) return tl::unexpected(c.prepare);
            return 0;
        };
        steps.flush = [c](const backend::MessageSendJob&) -> backend::StepResult<std::size_t> {
            if (c.flush) return tl::unexpected(*c.flush);
            return 0;
        };
        *current = steps;
        b->setStatus("x");
        QSignalSpy reports(b.get(), &ChatBackend::outcomeReported);
        ASSERT_TRUE(b->send_message("текст"));
        ASSERT_TRUE(process_events_until([&] { return b->getStatus() == c.text; })) << b->getStatus().toStdString();
        ASSERT_EQ(reports.count(), c.failure ? 1 : 0);
        if (c.failure) {
            EXPECT_EQ(reports[0][0].toString(), c.text);
        }
    }
    // Nothing the worker met removed an item.
    EXPECT_EQ(queued(*this), 6u);
}

TEST_F(MessageOps, ReplyEditDeleteRefusals) {
    receive(kChat, {{uid(40), "text", "чужое"}, {uid(41), "reply", "{}", 1700000000001, uid(SeededStore::kOwnDevice)}});
    auto b = make_backend();
    ASSERT_EQ(b->getMessage_count(), 2);
    const QString other = QString::fromStdString(uid(40).to_string());
    const QString gone = QString::fromStdString(uid(99).to_string());
    const QString kNotOwnText = QStringLiteral("Можно изменить только своё текстовое сообщение");
    const struct {
        const char* name;
        std::function<void(ChatBackend&)> call;
        QString status;
    } cases[] = {
        {"reply bad id before length", [](ChatBackend& x) { x.send_reply("nope", ""); }, "Исходное сообщение не найдено"},
        {"reply empty", [&](ChatBackend& x) { x.send_reply(other, "  "); },
         "Сократите ответ до 4096 байт. Текст сохранён в поле ввода."},
        {"reply too long", [&](ChatBackend& x) { x.send_reply(other, QString(4097, u'a')); },
         "Сократите ответ до 4096 байт. Текст сохранён в поле ввода."},
        {"reply not loaded", [&](ChatBackend& x) { x.send_reply(gone, "ответ"); }, "Исходное сообщение больше не загружено"},
        {"edit other's", [](ChatBackend& x) { x.edit_message(-3, "правка"); }, kNotOwnText},
        {"edit a reply", [](ChatBackend& x) { x.edit_message(1, "правка"); }, kNotOwnText},
        {"edit past the end", [](ChatBackend& x) { x.edit_message(2, "правка"); }, "x"},
        {"edit bad id", [](ChatBackend& x) { x.edit_message_by_id("nope", "правка"); }, "x"},
        {"edit unknown id", [&](ChatBackend& x) { x.edit_message_by_id(gone, "правка"); },
         "Сообщение больше не доступно для редактирования"},
        {"delete other's", [&](ChatBackend& x) { x.delete_message_by_id(other); }, "Можно удалить только своё сообщение"},
        {"delete unknown", [&](ChatBackend& x) { x.delete_message_by_id(gone); }, "x"},
        {"retry not failed", [&](ChatBackend& x) { x.retry_message_by_id(other); }, "Сообщение уже отправляется или доставлено"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        b->setStatus("x");
        c.call(*b);
        EXPECT_EQ(b->getStatus(), c.status);
    }
    // A missing key stops reply, edit and delete without a word.
    b->state_mut().session.e2ee_key.reset();
    b->setStatus("x");
    EXPECT_FALSE(b->send_reply(other, "ответ"));
    EXPECT_EQ(b->getStatus(), u"x");
    EXPECT_EQ(queued(*this), 0u);
}

// An edit past the limit is refused for what it is, and nothing is written: the popup keeps the
// text open on a false answer.
TEST_F(MessageOps, AnOverlongEditNamesTheLimit) {
    receive(kChat, {{uid(42), "text", "своё", 1700000000002, uid(SeededStore::kOwnDevice)}});
    auto b = make_backend();
    ASSERT_EQ(b->getMessage_count(), 1);
    const QString own = b->message_event_id(0);
    // 4096 bytes pass; one Cyrillic letter more (two bytes) does not.
    const QString at_limit = QString(2048, u'ж');
    EXPECT_FALSE(b->edit_message_by_id(own, at_limit + u'ж'));
    EXPECT_EQ(b->getStatus(), u"Сообщение длиннее 4096 байт");
    EXPECT_EQ(queued(*this), 0u);
    EXPECT_EQ(b->message_at(0), u"своё");
    EXPECT_TRUE(b->edit_message_by_id(own, at_limit));
    EXPECT_EQ(queued(*this), 1u);
}

// The header's line and the window's choices follow the kind of the chat: a group and the notes
// have no peer whose status could be unknown.
TEST_F(MessageOps, EachKindOfChatSaysWhatItIs) {
    add_conversation(uid(11), "Команда", 1700000000500);
    auto b = make_backend();
    const auto select = [&](const store::Uuid& id) {
        b->state_mut().conversations.selected_conversation = id;
        backend::reload_models(*b);
    };
    select(kChat);
    EXPECT_EQ(b->getSelected_kind(), u"direct");
    select(uid(11));
    EXPECT_EQ(b->getSelected_kind(), u"group");
    EXPECT_EQ(b->getPeer_presence(), u"Групповой чат");
    b->refresh_presence();
    EXPECT_EQ(b->getPeer_presence(), u"Групповой чат");
    b->open_saved_messages();
    EXPECT_EQ(b->getSelected_title(), u"Избранное");
    EXPECT_EQ(b->getSelected_kind(), u"notes");
    EXPECT_EQ(b->getPeer_presence(), u"Заметки · только на этом устройстве");
}

TEST_F(MessageOps, NotesStayOnThisDeviceWithoutASession) {
    set_meta("saved_messages_conversation_id", kChat.to_string());
    auto b = make_backend();
    b->state_mut().session.access_token.reset();
    b->state_mut().session.e2ee_key.reset();
    ASSERT_TRUE(b->send_message("  заметка "));
    EXPECT_EQ(b->getStatus(), u"Сохранено в Избранное");
    ASSERT_EQ(b->getMessage_count(), 1);
    const QString note = b->message_event_id(0);
    EXPECT_TRUE(b->send_reply(note, "к заметке"));
    b->edit_message_by_id(note, "правка");
    EXPECT_EQ(b->getStatus(), u"Сохранено в Избранное");
    ASSERT_EQ(b->getMessage_count(), 2);
    EXPECT_EQ(b->message_at(0), u"правка");
    EXPECT_TRUE(b->message_is_edited(0));
    b->delete_message_by_id(b->message_event_id(1));
    EXPECT_EQ(b->getMessage_count(), 1);
    EXPECT_EQ(queued(*this), 0u);
}

TEST_F(MessageOps, AnUnreadableNotesKeyRefusesInsteadOfSending) {
    auto b = make_backend();
    raw_sql(db_path(), "ALTER TABLE client_metadata RENAME TO client_metadata_gone");
    EXPECT_FALSE(b->send_message("может быть заметка"));
    EXPECT_TRUE(b->getStatus().startsWith(u"Не удалось сохранить сообщение: ")) << b->getStatus().toStdString();
    EXPECT_EQ(queued(*this), 0u);
    b->open_saved_messages();
    EXPECT_TRUE(b->getStatus().startsWith(u"Не удалось открыть Избранное: ")) << b->getStatus().toStdString();
    raw_sql(db_path(), "ALTER TABLE client_metadata_gone RENAME TO client_metadata");
    EXPECT_EQ(*store::get_metadata(db(), "saved_messages_conversation_id"), std::nullopt);
}

TEST_F(MessageOps, FailedStoreWriteQueuesNothing) {
    auto b = make_backend();
    raw_sql(db_path(), "CREATE TRIGGER no_queue BEFORE INSERT ON pending_plaintext_messages "
                       "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    EXPECT_FALSE(b->send_message("текст"));
    EXPECT_TRUE(b->getStatus().startsWith(u"Не удалось сохранить сообщение: ")) << b->getStatus().toStdString();
    EXPECT_EQ(b->getMessage_count(), 0);
}

TEST(MessageOpsNoStore, RetryWithoutAStore) {
    NoStoreDataFolder no_store;
    ChatBackend b;
    b.retry_message_by_id(QString::fromStdString(uid(1).to_string()));
    EXPECT_EQ(b.getStatus(), u"Локальное хранилище недоступно");
}

}  // namespace
