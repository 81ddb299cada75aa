// Drafts, scroll anchors, paging and read marking over real stores in temporary folders.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>
#include <filesystem>
#include <limits>

#include <quoralin/store/account.hpp>
#include <quoralin/store/queues.hpp>

#include "quoralin/backend/draft_saver.hpp"
#include "quoralin/backend/model_reload.hpp"
#include "seeded_store.hpp"

namespace {

using namespace quoralin::testing;
namespace backend = quoralin::backend;

// Expected status after a save is turned away because the saver is full or absent. RefusedDrafts
// shows that a bad id or bad JSON is refused without touching the status.
const QString kRefused = QStringLiteral("Не удалось поставить черновик на сохранение");

// Flattens two levels of optionality: a failed read and a key that was never written both come
// back as nullopt, so an EXPECT_FALSE on the result cannot tell them apart.
std::optional<std::string> stored(const store::ClientStore& db, const std::string& key) {
    auto value = store::get_metadata(db, key);
    return value ? *value : std::nullopt;
}

// A store whose folder does not exist yet, so every write fails until `repair()`.
class BrokenStore {
public:
    // The field order matters. path_ is built from dir_ and db_ from path_, and C++ initialises
    // members in declaration order, so moving a field would read one that is not constructed yet.
    // QTemporaryDir creates only its own folder, which leaves "later" missing.
    BrokenStore() : path_(std::filesystem::path(dir_.path().toStdString()) / "later" / "client.sqlite3"), db_(path_, {}) {}
    const store::ClientStore& db() const { return db_; }
    // Opening the store by path is enough for db_, built while the folder was missing, to work
    // from then on; the tests never rebuild it or the saver. ASSERT_TRUE returns only from this
    // function, so a failed repair is recorded but the calling test goes on.
    void repair() { ASSERT_TRUE(store::open_local_store(path_)); }

private:
    QTemporaryDir dir_;
    std::filesystem::path path_;
    store::ClientStore db_;
};

TEST(DraftSaver, FailedWritesStayPendingUntilAPassSucceeds) {
    BrokenStore broken;
    backend::DraftSaver saver(broken.db());
    ASSERT_TRUE(saver.queue(id_of(1), "\"a\""));
    // The failure has to be seen before the repair. Repairing earlier could let the first write
    // succeed, and then no retry would be tested.
    ASSERT_TRUE(process_events_until([&] { return saver.failed(); }));
    EXPECT_EQ(saver.pending(id_of(1)), std::optional<std::string>("\"a\""));

    broken.repair();
    // Queueing id 2 brings on a new pass, and that pass must also take along the older draft of id
    // 1, which is still in the map.
    ASSERT_TRUE(saver.queue(id_of(2), "\"b\""));
    ASSERT_TRUE(process_events_until([&] { return !saver.failed(); })) << "a pass that empties the map clears the flag";
    EXPECT_FALSE(saver.pending(id_of(1)));
    EXPECT_EQ(stored(broken.db(), "ui_chat_draft_" + id_of(1)), std::optional<std::string>("\"a\""));
    EXPECT_EQ(stored(broken.db(), "ui_chat_draft_" + id_of(2)), std::optional<std::string>("\"b\""));
}

TEST(DraftSaver, StopRetriesDraftsWhoseLastWriteFailed) {
    BrokenStore broken;
    backend::DraftSaver saver(broken.db());
    ASSERT_TRUE(saver.queue(id_of(1), "[1]"));
    ASSERT_TRUE(process_events_until([&] { return saver.failed(); }));
    broken.repair();
    saver.stop();  // no wake-up is pending: only the final pass writes it
    // No events are processed between stop() and this read, so the final write must be finished by
    // the time stop() returns.
    EXPECT_EQ(stored(broken.db(), "ui_chat_draft_" + id_of(1)), std::optional<std::string>("[1]"));
    EXPECT_FALSE(saver.queue(id_of(2), "[2]")) << "a stopped saver refuses";
}

TEST(DraftSaver, StopEndsWhileTheStoreStaysBroken) {
    BrokenStore broken;
    backend::DraftSaver saver(broken.db());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(saver.queue(id_of(i), "{}"));
    // The five drafts can never be written here. A stop() that kept retrying until the map was
    // empty would hang, so returning at all is part of what is tested.
    saver.stop();
    EXPECT_TRUE(saver.pending(id_of(0))) << "nothing written, nothing dropped from memory";
}

TEST(DraftSaver, AtMostTwoHundredConversationsPending) {
    BrokenStore broken;
    backend::DraftSaver saver(broken.db());
    // Ids 0 to 199 fill the map, and the broken store keeps it full, since a successful write
    // would remove entries and make room. Id 200 would be entry 201 and is refused, while id 7
    // already has an entry, so replacing its text does not grow the map.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(saver.queue(id_of(i), "{}"));
    EXPECT_FALSE(saver.queue(id_of(200), "{}"));
    EXPECT_TRUE(saver.queue(id_of(7), "{\"text\":\"newer\"}")) << "a pending conversation may still be replaced";
    EXPECT_EQ(saver.pending(id_of(7)), std::optional<std::string>("{\"text\":\"newer\"}"));
}

class DraftTest : public ::testing::Test, public SeededStore {
protected:
    void SetUp() override { add_account(); }
};

TEST_F(DraftTest, SavedDraftsLoadFromMemoryThenFromTheStore) {
    auto b = make_backend();
    ASSERT_TRUE(b->state().composer.draft_saver);
    EXPECT_EQ(b->load_conversation_draft(qid(5)), QStringLiteral("{}")) << "never had a draft";
    EXPECT_TRUE(b->save_conversation_draft(qid(5), QStringLiteral("{\"text\":\"пер\"}")));
    EXPECT_TRUE(b->save_conversation_draft(qid(5), QStringLiteral("{\"text\":\"первый\"}")));
    EXPECT_EQ(b->load_conversation_draft(qid(5)), QStringLiteral("{\"text\":\"первый\"}"));
    // Once the draft has left the saver's memory, the load further down can only be answered from
    // the store. Without this wait it might repeat the in-memory case.
    ASSERT_TRUE(process_events_until([&] { return !backend::pending_draft(*b->state().composer.draft_saver, id_of(5)); }));
    EXPECT_EQ(stored(db(), "ui_chat_draft_" + id_of(5)), std::optional<std::string>("{\"text\":\"первый\"}"));
    EXPECT_EQ(b->load_conversation_draft(qid(5)), QStringLiteral("{\"text\":\"первый\"}"));
    EXPECT_FALSE(b->draft_save_failed());

    // The key keeps the id as the interface spelled it.
    const QString braced = QStringLiteral("{") + qid(6).toUpper() + QStringLiteral("}");
    EXPECT_TRUE(b->save_conversation_draft(braced, QStringLiteral("7")));
    b.reset();  // closing right after queueing still writes
    EXPECT_EQ(stored(db(), "ui_chat_draft_" + braced.toStdString()), std::optional<std::string>("7"));
}

TEST_F(DraftTest, RefusedDrafts) {
    auto b = make_backend();
    // A marker text, so that the loop can show that neither an accepted draft nor one refused for
    // its content changes the status.
    b->setStatus(QStringLiteral("как было"));
    // The rows sit on both sides of each limit. 65534 one-byte characters plus two quotes make
    // 65536 bytes, exactly 64 KiB, and pass; one more character makes 65537 and fails. 128 nested
    // arrays pass and 129 fail. Whitespace after the value is allowed, any other trailing text is
    // not.
    const struct {
        const char* name;
        QString id;
        QString value;
        bool accepted;
    } cases[] = {
        {"array", qid(1), QStringLiteral("[1, \"a\"] \n"), true},
        {"bare number", qid(1), QStringLiteral("-1.5e3"), true},
        {"exactly 64 KiB", qid(1), QString(65534, u'x').prepend(u'"').append(u'"'), true},
        {"one byte more", qid(1), QString(65535, u'x').prepend(u'"').append(u'"'), false},
        {"not json", qid(1), QStringLiteral("{text: 1}"), false},
        {"trailing garbage", qid(1), QStringLiteral("{} x"), false},
        {"too deep", qid(1), QString(129, u'[') + QString(129, u']'), false},
        {"deep enough", qid(1), QString(128, u'[') + QString(128, u']'), true},
        {"id not a uuid", QStringLiteral("chat-1"), QStringLiteral("{}"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(b->save_conversation_draft(c.id, c.value), c.accepted);
        EXPECT_EQ(b->getStatus(), QStringLiteral("как было"));
    }
    EXPECT_EQ(b->load_conversation_draft(QStringLiteral("chat-1")), QStringLiteral("{}"));
}

TEST_F(DraftTest, AFailedWriteIsLogged) {
    BrokenStore broken;
    backend::DraftSaver saver(broken.db());
    ASSERT_TRUE(saver.queue(id_of(1), "\"a\""));
    ASSERT_TRUE(process_events_until([&] { return saver.failed(); }));
    // The log is read as soon as failed() is seen to be true, so the line must already be written
    // when the flag becomes visible.
    const std::string log = app_log();
    EXPECT_NE(log.find("draft saver: write draft " + id_of(1) + ": open client SQLite"), std::string::npos) << log;
}

TEST_F(DraftTest, FullSaverAndMissingSaverSetTheStatus) {
    // Declared before the backend, so it is destroyed after it: the saver that b owns goes away
    // while this store still exists.
    BrokenStore broken;
    auto b = make_backend();
    b->state_mut().composer.draft_saver = std::make_unique<backend::DraftSaver>(broken.db());
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(b->save_conversation_draft(qid(i), QStringLiteral("{}")));
    ASSERT_TRUE(process_events_until([&] { return b->draft_save_failed(); }));
    EXPECT_EQ(b->load_conversation_draft(qid(3)), QStringLiteral("{}")) << "the failed draft is still served from memory";
    // The 200 failed drafts still occupy their places, so failure frees no room and a new
    // conversation is refused.
    EXPECT_FALSE(b->save_conversation_draft(qid(200), QStringLiteral("{}")));
    EXPECT_EQ(b->getStatus(), kRefused);
}

TEST(DraftsWithoutStore, LoadNullAndRefuse) {
    NoStoreDataFolder blocked;
    ChatBackend b;
    // A valid id without a store gives null, whereas a readable store with no draft gives {}.
    // Callers can thus tell "cannot know" from "nothing saved".
    EXPECT_EQ(b.load_conversation_draft(qid(1)), QStringLiteral("null"));
    // A malformed id gives {} even with no store, the same answer as with one, so the id check
    // decides before the store matters.
    EXPECT_EQ(b.load_conversation_draft(QStringLiteral("x")), QStringLiteral("{}"));
    EXPECT_FALSE(b.save_conversation_draft(qid(1), QStringLiteral("{}")));
    EXPECT_EQ(b.getStatus(), kRefused);
    // A refused save is not a failed write, so this flag stays down although the status reports
    // the refusal.
    EXPECT_FALSE(b.draft_save_failed());
}

class WindowTest : public ::testing::Test, public SeededStore {
protected:
    void SetUp() override {
        add_account();
        add_conversation(uid(10), "Чат", 1000, uid(2));
    }
    // Row i gets id first_id + i, body "m" followed by i, and a timestamp one millisecond after
    // the row before. The distinct times fix the order, so with the default first_id row 2 is id
    // 1002 with text m2.
    void fill(int count, int first_id = 1000) {
        std::vector<Received> rows;
        for (int i = 0; i < count; ++i) rows.push_back({uid(first_id + i), "text", "m" + std::to_string(i), 1700000000000 + i});
        receive(uid(10), rows);
    }
    std::optional<std::string> anchor() { return stored(db(), "ui_chat_anchor_" + id_of(10)); }
};

TEST_F(WindowTest, SavedPositions) {
    fill(3);
    auto b = make_backend();
    // Clears whatever selection the new backend may hold, so that the next save has no
    // conversation to file its anchor under.
    b->state_mut().conversations.selected_conversation.reset();
    b->save_message_position(1, false, 3.0);
    EXPECT_FALSE(anchor()) << "nothing selected";
    b->select_conversation(0);

    // With the second argument true, the index and offset are ignored: 5 and 40 leave no trace,
    // the plain word end is stored, and restoring gives -1 and 0.0.
    b->save_message_position(5, true, 40);
    EXPECT_EQ(anchor(), std::optional<std::string>("end"));
    EXPECT_EQ(b->restore_message_index(), -1);
    EXPECT_EQ(b->restore_message_offset(), 0.0);

    // Index -5 is clamped to the first row. Index 3 is one past the last of three rows and is
    // stored as end, which restores as -1. NaN and infinity, which JSON cannot express, become
    // 0.0. The limit of 50 in the text is the window size at the time of saving.
    const struct {
        int index;
        double offset;
        std::string text;
        int restored;
    } cases[] = {
        {-5, 12.5, "{\"id\":\"" + id_of(1000) + "\",\"limit\":50,\"offset\":12.5}", 0},
        {2, 40, "{\"id\":\"" + id_of(1002) + "\",\"limit\":50,\"offset\":40.0}", 2},
        {1, std::nan(""), "{\"id\":\"" + id_of(1001) + "\",\"limit\":50,\"offset\":0.0}", 1},
        {1, -std::numeric_limits<double>::infinity(), "{\"id\":\"" + id_of(1001) + "\",\"limit\":50,\"offset\":0.0}", 1},
        {1, 0.1, "{\"id\":\"" + id_of(1001) + "\",\"limit\":50,\"offset\":0.1}", 1},
        {3, 7, "end", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        b->save_message_position(c.index, false, c.offset);
        EXPECT_EQ(anchor(), std::optional<std::string>(c.text));
        EXPECT_EQ(b->restore_message_index(), c.restored);
        EXPECT_EQ(b->restore_message_offset(), c.restored < 0 || std::isnan(c.offset) || std::isinf(c.offset) ? 0.0 : c.offset);
    }

    b->save_message_position(0, false, 8);
    b->select_conversation(0);
    EXPECT_EQ(b->restore_message_index(), 0) << "the stored anchor comes back on selection";
    EXPECT_EQ(b->restore_message_offset(), 8.0);
}

TEST_F(WindowTest, PagingStopsGrowingTheWindowAtTenThousand) {
    fill(10060);
    auto b = make_backend();
    backend::reload_models(*b);
    b->state_mut().timeline.message_limit = 9950;
    backend::reload_models(*b);
    ASSERT_TRUE(b->getHas_older_messages());
    // Each call adds 50 to the limit, even past 10000, but the rows held stay at 10000. Of 10060
    // messages the window then covers m60 to m10059, so older ones remain and the flag stays true.
    // The revision rises by one each time, even when the same rows are loaded again.
    for (std::uint64_t limit : {10000u, 10050u, 10100u}) {
        const int revision = b->getMessage_revision();
        b->load_older_messages();
        EXPECT_EQ(b->state().timeline.message_limit, limit);
        EXPECT_EQ(b->getMessage_revision(), revision + 1);
        EXPECT_EQ(b->getMessage_count(), 10000);
        EXPECT_TRUE(b->getHas_older_messages());
        EXPECT_EQ(b->message_at(9999), QStringLiteral("m10059")) << "always the newest rows";
    }
    // Adding 50 to this value would wrap round to 39 and shrink the window to almost nothing; the
    // limit has to stop at the maximum instead.
    b->state_mut().timeline.message_limit = std::numeric_limits<std::uint64_t>::max() - 10;
    b->load_older_messages();
    EXPECT_EQ(b->state().timeline.message_limit, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(WindowTest, NoOlderMessagesNoReload) {
    fill(3);
    auto b = make_backend();
    backend::reload_models(*b);
    ASSERT_FALSE(b->getHas_older_messages());
    // Three messages fit into the window of 50, so the call must return before it raises the limit
    // or starts a reload.
    const auto generation = b->state().timeline.reload_generation;
    b->load_older_messages();
    EXPECT_EQ(b->state().timeline.reload_generation, generation);
    EXPECT_EQ(b->state().timeline.message_limit, 50u);
}

TEST_F(WindowTest, ReadMarkerGoesToTheNewestAcceptedRow) {
    fill(3);
    const std::string own = "mine";
    // The queued message is stamped 100 ms after the base time, later than the received rows at 0
    // to 2 ms, so it becomes row 3, the newest. It is not counted as unread, which is why the
    // count below is 3 with four rows.
    ASSERT_TRUE(store::enqueue_pending_plaintext(db(), uid(1500), uid(10), "text",
                                                 {reinterpret_cast<const std::uint8_t*>(own.data()), own.size()}, 1700000000100));
    auto b = make_backend();
    backend::reload_models(*b);
    ASSERT_EQ(b->getMessage_count(), 4);
    ASSERT_EQ(b->message_event_id(3), qid(1500));
    ASSERT_EQ(b->conversation_unread_at(0), 3);

    // Each call up to the check breaks one condition, and visibility and search are put back
    // before the next, so no refusal can hide behind another. Id 1002 is the newest received
    // message but not the newest row.
    b->mark_selected_read_through(qid(1500), false);
    b->set_app_visible(false);
    b->mark_selected_read_through(qid(1500), true);
    b->set_app_visible(true);
    // The letter m occurs in all four texts (m0, m1, m2, mine), so the refusal cannot be put down
    // to the newest row not matching the search.
    b->search_messages(QStringLiteral("m"), false);
    b->mark_selected_read_through(qid(1500), true);
    b->clear_message_search();
    b->mark_selected_read_through(qid(1002), true);  // not the newest row
    b->mark_selected_read_through(QStringLiteral("not-an-id"), true);
    EXPECT_EQ(b->conversation_unread_at(0), 3) << "none of these may move the marker";

    // Taken after the search is cleared, so that anything the search did to these counters stays
    // out of the comparison.
    const auto generation = b->state().timeline.reload_generation;
    const int list_revision = b->getConversation_revision();
    const int row_revision = b->getMessage_revision();
    b->mark_selected_read_through(qid(1500), true);
    EXPECT_EQ(b->conversation_unread_at(0), 0);
    EXPECT_EQ(b->getConversation_revision(), list_revision + 1);
    EXPECT_EQ(b->getMessage_revision(), row_revision) << "the chat's rows are as they were";
    EXPECT_EQ(b->state().timeline.reload_generation, generation) << "only the conversation rows are read again";
    b->mark_selected_read_through(qid(1500), true);
    EXPECT_EQ(b->getConversation_revision(), list_revision + 1) << "nothing changed, nothing announced";
}

}  // namespace
