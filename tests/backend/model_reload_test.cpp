// Model reload, the Markdown cache and the conversation list accessors over a seeded store.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include <functional>
#include <vector>

#include <quoralin/records/calls.hpp>
#include <quoralin/records/json.hpp>
#include <quoralin/store/queues.hpp>

#include "quoralin/backend/model_reload.hpp"
#include "quoralin/backend/store_text.hpp"
#include "quoralin/backend/timeline_rows.hpp"
#include "operation_fixture.hpp"
#include "seeded_store.hpp"

namespace {

using namespace quoralin::testing;
namespace backend = quoralin::backend;
namespace records = quoralin::records;

// Checks that the chat backend's in-memory lists stay in step with the client database. Most tests
// follow one path: seed accounts, chats and events through the store helpers, build a backend,
// change the store or call a backend method, then read the list accessors or the raw state.
// Seeding has to come before the backend is built for its starting state to hold it; what is
// written later shows only after a reload or a call that reads again. Tests on the plain suites
// need no database and feed hand-made rows to the helper functions for call offers, Markdown
// results and saved positions.
class ReloadTest : public ::testing::Test, public SeededStore {
protected:
    // Runs before each test of the fixture. A SeededStore created inside a test body does not pass
    // through here and so has no account, which the saved messages test relies on.
    void SetUp() override { add_account(); }
    void reload(ChatBackend& b) { backend::reload_models(b); }
};

// The times 3000, 2000 and 1000 put the chats in the order 10, 11, 12, so row 2 is chat 12. It is
// added without a peer id, which makes it the group checked at the end.
TEST_F(ReloadTest, ConversationSearchFiltersAndKeepsOrMovesTheSelection) {
    add_conversation(uid(10), "Работа", 3000, uid(2));
    add_conversation(uid(11), "Семья", 2000, uid(3));
    add_conversation(uid(12), "Работа и дом", 1000);
    auto b = make_backend();
    b->select_conversation(2);
    ASSERT_EQ(b->getSelected_conversation_id(), qid(12));

    // Outer spaces and letter case are ignored, so two titles match. Chat 12 moves from row 2 to
    // row 1, and the selection has to follow its id and not its row number.
    b->search_conversations(QStringLiteral("  РАБОТА "));
    EXPECT_EQ(b->getConversation_count(), 2);
    EXPECT_EQ(b->conversation_title_at(0), QStringLiteral("Работа"));
    EXPECT_EQ(b->getSelected_conversation_id(), qid(12)) << "still listed, so still selected";

    // Only the outer spaces are dropped. The inner one counts, so no title matches, and an empty
    // list has to clear the title, the peer, the messages and the older-history flag together with
    // the selection.
    b->search_conversations(QStringLiteral("ра бота"));
    EXPECT_EQ(b->getConversation_count(), 0);
    EXPECT_EQ(b->getSelected_conversation_id(), QString());
    EXPECT_EQ(b->getSelected_title(), QString());
    EXPECT_EQ(b->getSelected_peer_id(), QString());
    EXPECT_EQ(b->getMessage_count(), 0);
    EXPECT_FALSE(b->getHas_older_messages());
    EXPECT_FALSE(b->state().conversations.selected_conversation);

    b->search_conversations(QString());
    EXPECT_EQ(b->getConversation_count(), 3);
    EXPECT_EQ(b->getSelected_conversation_id(), qid(10)) << "nothing selected: the first row";
    EXPECT_EQ(b->getSelected_peer_id(), qid(2));
    EXPECT_EQ(b->conversation_peer_id_at(0), qid(2));
    EXPECT_EQ(b->conversation_peer_id_at(2), QString()) << "a group has no peer";
}

// A conversation known only by its id is listed, selected and found under the worded default.
TEST_F(ReloadTest, UntitledConversationsShowTheirDefaultTitles) {
    // Fixed ids, because the default title is a word for the kind of chat followed by the first
    // eight hex digits of its id.
    const auto direct = *store::Uuid::parse("0a1b2c3d-0000-4000-8000-000000000001");
    const auto group = *store::Uuid::parse("4e5f6a7b-0000-4000-8000-000000000002");
    // No add_conversation here: the received event alone makes the chat known. Its time is one
    // second later than the group's, which puts the direct chat in row 0.
    receive(direct, {{uid(301), "text", "привет", 1700000002000}});
    ASSERT_TRUE(store::insert_discovered_conversation(
        db(), {group, store::ConversationKind::group, {uid(kOwnDevice), uid(3)}, records::UtcDateTime::from_unix_ms(1700000001000)}));
    auto b = make_backend();
    ASSERT_EQ(b->getConversation_count(), 2);
    EXPECT_EQ(b->conversation_title_at(0), QStringLiteral("Чат 0a1b2c3d"));
    EXPECT_EQ(b->conversation_title_at(1), QStringLiteral("Группа 4e5f6a7b"));
    EXPECT_EQ(b->getSelected_title(), QStringLiteral("Чат 0a1b2c3d"));

    // The filter runs over the default title as shown, hex digits included, and ignores the case
    // of both the word and the digits.
    b->search_conversations(QStringLiteral("группа 4E5F"));
    ASSERT_EQ(b->getConversation_count(), 1);
    EXPECT_EQ(b->getSelected_title(), QStringLiteral("Группа 4e5f6a7b"));
}

// One failed read keeps what that list showed and is logged; the reads that work still apply.
TEST_F(ReloadTest, FailedReadsKeepTheirRowsAndAreLogged) {
    add_conversation(uid(10), "Анна", 2000, uid(2));
    receive(uid(10), {{uid(1000), "text", "первое"}, {uid(1001), "text", "второе"}});
    auto b = make_backend();
    ASSERT_EQ(b->getMessage_count(), 2);
    const auto path = data_folder() / "client.sqlite3";

    // Renaming the table makes the next page read fail with an ordinary SQL error, while the
    // conversation list, read from another table, still loads.
    raw_sql(path, "ALTER TABLE message_page_projection RENAME TO message_page_projection_hidden");
    reload(*b);
    EXPECT_EQ(b->getConversation_count(), 1);
    EXPECT_EQ(b->getMessage_count(), 2) << "the page read failed: the shown messages stay";
    EXPECT_EQ(b->message_at(1), QStringLiteral("второе"));
    // The log line names the step that failed, so the two failures can be told apart. The whole
    // log is printed if the text is not found.
    EXPECT_NE(app_log().find("model reload: read the message page: "), std::string::npos) << app_log();

    // The message table is still hidden at this point, so both reads fail in the next reload and
    // neither list may be emptied.
    raw_sql(path, "ALTER TABLE local_conversations RENAME TO local_conversations_hidden");
    reload(*b);
    EXPECT_EQ(b->getConversation_count(), 1) << "the list read failed: the shown rows stay";
    EXPECT_EQ(b->getSelected_title(), QStringLiteral("Анна"));
    EXPECT_EQ(b->getMessage_count(), 2);
    EXPECT_NE(app_log().find("model reload: read the conversation list: "), std::string::npos) << app_log();
}

// Two chats around the page size of 50: one with 120 messages, which pages twice, and one with
// exactly 50, where a full page must not be taken as a sign of older rows.
TEST_F(ReloadTest, RevisionsCountsAndOlderHistory) {
    add_conversation(uid(10), "Большой", 2000);
    add_conversation(uid(11), "Ровно", 1000);
    std::vector<Received> big, exact;
    // Each message is one millisecond later than the one before, so the order of rows is fixed and
    // the number in the text tells which row is shown.
    for (int i = 0; i < 120; ++i) big.push_back({uid(1000 + i), "text", "b" + std::to_string(i), 1700000000000 + i});
    for (int i = 0; i < 50; ++i) exact.push_back({uid(2000 + i), "text", "e" + std::to_string(i), 1700000000000 + i});
    receive(uid(10), big);
    receive(uid(11), exact);
    auto b = make_backend();
    // The spies are attached after the backend is built, so signals from its start are not
    // counted.
    QSignalSpy conversations(b.get(), &ChatBackend::conversation_revisionChanged);
    QSignalSpy counts(b.get(), &ChatBackend::message_countChanged);

    reload(*b);
    EXPECT_EQ(conversations.count(), 1);
    EXPECT_EQ(counts.count(), 0) << "50 before and after";
    EXPECT_EQ(b->getMessage_count(), 50);
    EXPECT_TRUE(b->getHas_older_messages());
    // The newest 50 of b0 to b119 are b70 to b119, so the last row, 49, is b119.
    EXPECT_EQ(b->message_at(49), QStringLiteral("b119"));

    // A page of older rows is read alone: the list of chats is not touched. The rows held
    // are found where they stand after it, and so are the page's.
    const auto index_of = [&](int n) { return b->message_index_of(QString::fromStdString(uid(1000 + n).to_string())); };
    // The oldest row held is b70, at index 0. b20 is in the store but not in the window, and the
    // lookup answers -1 for it.
    EXPECT_EQ(index_of(70), 0);
    EXPECT_EQ(index_of(20), -1);
    // Fifty rows go in front, so every row held moves down by 50: b70 goes from 0 to 50 and b119
    // from 49 to 99. b19 stays outside the window.
    b->load_older_messages();
    EXPECT_EQ(b->getMessage_count(), 100);
    EXPECT_EQ(b->message_at(0), QStringLiteral("b20"));
    EXPECT_EQ(b->message_at(99), QStringLiteral("b119"));
    EXPECT_EQ((std::vector{index_of(70), index_of(119), index_of(20), index_of(69), index_of(19)}),
              (std::vector{50, 99, 0, 49, -1}));
    EXPECT_EQ(conversations.count(), 1);
    // Only b0 to b19 are left, so this page is short: 100 + 20 = 120 rows, after which no older
    // history is reported.
    b->load_older_messages();
    EXPECT_EQ(b->getMessage_count(), 120);
    EXPECT_EQ(b->message_at(0), QStringLiteral("b0"));
    EXPECT_EQ((std::vector{index_of(70), index_of(20), index_of(0)}), (std::vector{70, 20, 0}));
    EXPECT_FALSE(b->getHas_older_messages());
    // Changing the chat starts again with a window of 50 instead of keeping the 120 rows reached
    // in the other one, and it raises the conversation revision once.
    b->select_conversation(1);
    EXPECT_EQ(b->getMessage_count(), 50);
    EXPECT_FALSE(b->getHas_older_messages());
    EXPECT_EQ(conversations.count(), 2);
}

// The next page of older rows is read ahead on a worker; a page asked for then takes it without
// reading (the store is made unreadable once it is ready), unless a reload came in between:
// rows read before it may be stale, so the page is read again (and here fails, keeping the rows).
TEST_F(ReloadTest, OlderRowsReadAheadAreTakenOnlyWithoutAReloadBetween) {
    // The count and first row tell the outcomes apart: a page taken from the read-ahead gives 50 +
    // 50 rows starting at b20, a refused one leaves the 50 rows starting at b70.
    struct Case {
        const char* name;
        bool reload_between;
        int count_after;
        const char* first_after;
    };
    const Case cases[] = {
        {"taken", false, 100, "b20"},
        {"stale after a reload", true, 50, "b70"},
    };
    std::vector<Received> big;
    for (int i = 0; i < 120; ++i) big.push_back({uid(1000 + i), "text", "b" + std::to_string(i), 1700000000000 + i});
    add_conversation(uid(10), "Большой", 2000);
    receive(uid(10), big);
    const auto path = data_folder() / "client.sqlite3";
    // Both cases share one store, so each has to give the table its name back at the end;
    // otherwise the next backend would start without messages.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = make_backend();
        ASSERT_EQ(b->getMessage_count(), 50);
        b->read_older_messages_ahead();
        // The wait has to come before the table is renamed, or the worker could still be reading
        // when its table disappears.
        ASSERT_TRUE(process_events_until([&] {
            const auto& ahead = b->state().timeline.older_page_ahead;
            return ahead && ahead->ready;
        }));
        // A second request must not throw away the finished page and start over, which would show
        // as ready going back to false.
        b->read_older_messages_ahead();
        EXPECT_TRUE(b->state().timeline.older_page_ahead->ready) << "asked again for the same rows: kept";
        raw_sql(path, "ALTER TABLE message_page_projection RENAME TO message_page_projection_hidden");
        // The table is already hidden, so the page read of this reload fails as well and leaves
        // the shown rows. What matters is that the reload makes the page read ahead unusable.
        if (c.reload_between) reload(*b);
        b->load_older_messages();
        EXPECT_EQ(b->getMessage_count(), c.count_after);
        EXPECT_EQ(b->message_at(0), QString::fromUtf8(c.first_after));
        // Holds in both cases: the page is used up when taken and dropped when stale.
        EXPECT_FALSE(b->state().timeline.older_page_ahead) << "a page leaves nothing read ahead";
        raw_sql(path, "ALTER TABLE message_page_projection_hidden RENAME TO message_page_projection");
    }
}

// The window opens on the state the backend starts with, before any reload: the chat it
// shows must page in its older history and count its rows as a reload would.
TEST_F(ReloadTest, StartUpStateIsAReloads) {
    add_conversation(uid(10), "Большой", 2000);
    add_conversation(uid(11), "Ровно", 1000);
    std::vector<Received> big, exact;
    for (int i = 0; i < 120; ++i) big.push_back({uid(1000 + i), "text", "b" + std::to_string(i), 1700000000000 + i});
    for (int i = 0; i < 50; ++i) exact.push_back({uid(2000 + i), "text", "e" + std::to_string(i), 1600000000000 + i});
    receive(uid(10), big);
    receive(uid(11), exact);
    auto b = make_backend();
    ASSERT_EQ(b->getSelected_title(), QStringLiteral("Большой"));
    EXPECT_EQ(b->getMessage_count(), 50);
    EXPECT_TRUE(b->getHas_older_messages());
    // The base is the number of rows older than the window: 120 stored minus 50 shown gives 70.
    EXPECT_EQ(b->state().timeline.message_base, 70u);
    // Passing 0 says the list holds no rows yet, so the answer describes every row and can be
    // compared as text with that of another backend.
    const QString started = b->message_row_changes(0);

    // A second backend over the same store is reloaded while the first is not, so any difference
    // comes from the way the starting state is built.
    auto again = make_backend();
    reload(*again);
    EXPECT_EQ(again->getHas_older_messages(), b->getHas_older_messages());
    EXPECT_EQ(again->message_row_changes(0).toStdString(), started.toStdString());

    // Paging works from the starting state alone. With a wrong base or older-history flag the page
    // would not begin at b20.
    b->load_older_messages();
    EXPECT_EQ(b->getMessage_count(), 100);
    EXPECT_EQ(b->message_at(0), QStringLiteral("b20"));
}

// One message more than the cap is the smallest history that shows both effects: 10000 rows are
// held and the one left out still counts as older history.
TEST_F(ReloadTest, WindowIsCappedAtTenThousand) {
    add_conversation(uid(10), "Архив", 1000);
    std::vector<Received> rows;
    for (int i = 0; i < 10001; ++i) rows.push_back({uid(3000 + i), "text", "m", 1700000000000 + i});
    receive(uid(10), rows);
    auto b = make_backend();
    // Written straight into the state, so the cap has to be applied by the reload itself and not
    // only where a saved position is parsed.
    b->state_mut().timeline.message_limit = 20000;
    reload(*b);
    EXPECT_EQ(b->getMessage_count(), 10000);
    EXPECT_TRUE(b->getHas_older_messages());
}

// Reading messages needs the own device id, the conversation list does not. Unlike a failed read,
// a missing id empties the message list instead of keeping its rows.
TEST_F(ReloadTest, WithoutOwnDeviceConversationsListButNoMessagesLoad) {
    add_conversation(uid(10), "Чат", 1000);
    receive(uid(10), {{uid(100), "text", "привет"}});
    auto b = make_backend();
    b->setDevice_id(QString());
    reload(*b);
    EXPECT_EQ(b->getConversation_count(), 1);
    EXPECT_EQ(b->getSelected_title(), QStringLiteral("Чат"));
    EXPECT_EQ(b->getMessage_count(), 0);
}

TEST(ReloadWithoutStore, ChangesNothing) {
    // Declared before the backend so that it is in place when the backend is constructed and is
    // destroyed after it.
    NoStoreDataFolder blocked;
    ChatBackend b;
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    const QMetaObject& m = ChatBackend::staticMetaObject;
    // Starting at methodOffset skips what is inherited, and moc lists a class's signals ahead of
    // its other methods. The count has to reach over the signals to be watched; one outside the
    // range could fire unnoticed. The spies sit behind pointers because a QObject cannot be copied
    // or moved into a vector.
    for (int i = m.methodOffset(); i < m.methodOffset() + 58; ++i) spies.push_back(std::make_unique<QSignalSpy>(&b, m.method(i)));
    backend::reload_models(b);
    b.search_conversations(QStringLiteral("x"));
    b.open_saved_messages();
    for (const auto& s : spies) EXPECT_EQ(s->count(), 0);
    // The reload gives up before it takes a new generation number, so it does not make results of
    // an earlier reload stale.
    EXPECT_EQ(b.state().timeline.reload_generation, 0u);
}

// Every tenth of 60 rows holds the searched word: rows 0, 10, 20, 30, 40 and 50. The window covers
// rows 10 to 59, so five of them can be found.
TEST_F(ReloadTest, MessageSearchCountsFilteredRowsButPagesUnfiltered) {
    add_conversation(uid(10), "Чат", 1000);
    std::vector<Received> rows;
    for (int i = 0; i < 60; ++i) rows.push_back({uid(100 + i), "text", i % 10 == 0 ? "Встреча завтра" : "ок", 1700000000000 + i});
    receive(uid(10), rows);
    auto b = make_backend();
    // The filter is applied to the loaded window. Older history is still reported, because that
    // flag follows the unfiltered page and not the five rows left.
    b->search_messages(QStringLiteral(" ВСТРЕЧА "), false);
    EXPECT_TRUE(b->getMessage_search_active());
    EXPECT_EQ(b->getMessage_count(), 5) << "rows 10..50 of the newest 50";
    EXPECT_TRUE(b->getHas_older_messages());
    // The searched form differs from the stored word in its last letter. With the flag set that is
    // close enough; the same text without it, just below, finds nothing.
    b->search_messages(QStringLiteral("встречи"), true);
    EXPECT_EQ(b->getMessage_count(), 5) << "a close word in fuzzy mode";
    b->search_messages(QStringLiteral("встречи"), false);
    EXPECT_EQ(b->getMessage_count(), 0);
    b->clear_message_search();
    EXPECT_EQ(b->getMessage_count(), 50);
}

// One text row and one voice row: only the text row can have a rendering, and its "<" shows that
// the text is escaped for HTML.
TEST_F(ReloadTest, PrerenderFillsTheCacheAndStaleResultsAreDropped) {
    add_conversation(uid(10), "Чат", 1000);
    receive(uid(10), {{uid(100), "text", "a < b"}, {uid(101), "voice", "{}"}});
    auto b = make_backend();
    // The text row is already rendered when the backend has been built, without waiting for a
    // worker.
    ASSERT_EQ(b->state().timeline.markdown_cache.size(), 1u);

    // A non-text row always asks for a pre-render; its result bumps message_revision once.
    reload(*b);
    // Read before events are processed, so the bump made by the worker's result is still to come
    // and can be told from the one made by the reload.
    const int after_reload = b->getMessage_revision();
    ASSERT_TRUE(process_events_until([&] { return b->getMessage_revision() == after_reload + 1; }));
    EXPECT_EQ(b->state().timeline.markdown_cache.at(uid(100)).html, "<p>a &lt; b</p>\n");

    // Each reload takes a new generation, so after two more the number kept here belongs to a
    // reload that is no longer current.
    const std::uint64_t old_generation = b->state().timeline.reload_generation;
    reload(*b);
    reload(*b);
    const int revision = b->getMessage_revision();
    // Even an empty result would raise the revision if it were accepted, so an unchanged revision
    // proves that it was dropped.
    backend::apply_markdown_cache(*b, {}, old_generation);
    EXPECT_EQ(b->getMessage_revision(), revision) << "a result of an older reload is dropped";
    EXPECT_EQ(b->state().timeline.markdown_cache.size(), 1u);
    // The current reload's result joins what the cache holds: only missing rows were rendered.
    backend::MarkdownCache fresh;
    // Holds only the voice row's id. If the result replaced the cache instead of joining it, the
    // entry of row 100 would be lost.
    fresh[uid(101)] = backend::render_markdown("x");
    backend::apply_markdown_cache(*b, std::move(fresh), b->state().timeline.reload_generation);
    EXPECT_EQ(b->getMessage_revision(), revision + 1);
    EXPECT_EQ(b->state().timeline.markdown_cache.size(), 2u);
    EXPECT_EQ(b->state().timeline.markdown_cache.at(uid(100)).html, "<p>a &lt; b</p>\n");
}

// Pruning compares the rows before and after a reload. An entry stays only if its event id is in
// both lists with the same body.
TEST(MarkdownCache, PruneKeepsOnlyUnchangedBodies) {
    auto msg = [](int n, std::string body) {
        quoralin::client_core::store::LocalMessage m;
        m.client_event_id = uid(n);
        m.body = store::plain_text(std::move(body));
        return m;
    };
    backend::MarkdownCache cache;
    for (int n : {1, 2, 3}) cache[uid(n)] = backend::render_markdown("x");
    // Row 1 is the same in both lists, row 2 has a new body and row 3 is gone, so one entry of
    // three is left.
    backend::prune_markdown_cache(cache, {msg(1, "a"), msg(2, "b"), msg(3, "c")}, {msg(1, "a"), msg(2, "b2")});
    EXPECT_TRUE(cache.contains(uid(1)));
    EXPECT_FALSE(cache.contains(uid(2))) << "edited";
    EXPECT_FALSE(cache.contains(uid(3))) << "left the list";

    // Row 9 has the same text as row 1 but another id. Entries belong to an event id, so equal
    // text does not keep one alive.
    backend::prune_markdown_cache(cache, {msg(1, "a")}, {msg(9, "a")});
    EXPECT_TRUE(cache.empty()) << "nothing unchanged: everything goes";
}

// Body of a call invitation. The small numbers become full ids through id_of, and the times are
// written as plain JSON numbers in milliseconds.
std::string offer_json(int call, int conversation, std::int64_t issued, std::int64_t expires) {
    return "{\"version\":1,\"call_id\":\"" + id_of(call) + "\",\"conversation_id\":\"" + id_of(conversation) +
           "\",\"key\":\"k\",\"issued_at_ms\":" + std::to_string(issued) + ",\"expires_at_ms\":" + std::to_string(expires) + "}";
}
// Body of an answer, a rejection or a hang-up. It carries no times; the call id ties it to its
// offer.
std::string control_json(int call, int conversation, const char* action) {
    return "{\"version\":1,\"call_id\":\"" + id_of(call) + "\",\"conversation_id\":\"" + id_of(conversation) +
           "\",\"action\":\"" + action + "\"}";
}

TEST_F(ReloadTest, IncomingCallInvitation) {
    // The real clock, because the reload judges the offer against the current time. The offer runs
    // from one second ago to 30 seconds ahead, which leaves room for a slow test run.
    const std::int64_t now = backend::now_epoch_ms();
    add_conversation(uid(10), "Звонки", 1000, uid(2));
    receive(uid(10), {{uid(100), "call_offer", offer_json(70, 10, now - 1000, now + 30000), now - 1000, uid(2)}});
    auto b = make_backend();
    reload(*b);
    EXPECT_TRUE(b->getIncoming_call());
    // The index is the offer's row in the message list, here the only one.
    EXPECT_EQ(b->state().call.incoming_call_index, std::optional<int>(0));
    EXPECT_EQ(b->getCall_phase(), QStringLiteral("incoming"));
    EXPECT_EQ(b->getCall_detail(), QStringLiteral("Ключ звонка получен через E2EE-канал"));

    // A second backend reads the same ringing offer while it is in a call. The offer must not be
    // presented, and the phase stays idle.
    auto busy = make_backend();
    busy->setCall_active(true);
    reload(*busy);
    EXPECT_FALSE(busy->getIncoming_call());
    EXPECT_EQ(busy->getCall_phase(), QStringLiteral("idle"));

    // Comes from the same peer with the same call id. The backend learns of it only at the next
    // reload, which has to clear both the flag and the row index.
    receive(uid(10), {{uid(101), "call_hangup", control_json(70, 10, "hangup"), now, uid(2)}});
    reload(*b);
    EXPECT_FALSE(b->getIncoming_call()) << "a later hang-up settles the offer";
    EXPECT_FALSE(b->state().call.incoming_call_index);
}

TEST(ActiveCallOffer, ValidityRules) {
    using quoralin::client_core::store::LocalMessage;
    const std::int64_t now = 1'800'000'000'000;
    // Fills only the kind, the direction and the raw body, since the times have to be read from
    // the raw body and not from the text shown.
    auto offer = [&](std::int64_t issued, std::int64_t expires, bool own = false) {
        LocalMessage m;
        m.content_kind = "call_offer";
        m.own = own;
        const auto text = offer_json(70, 10, issued, expires);
        m.raw_body.assign(text.begin(), text.end());
        return m;
    };
    // The cases sit on the limits. An issue time may be up to 5000 ms ahead, so 5001 fails. An
    // expiry equal to now has already passed. A lifetime may be 60000 ms at most, and now - 1 to
    // now + 60000 makes 60001.
    struct Case {
        const char* name;
        LocalMessage row;
        bool found;
    } cases[] = {
        {"valid", offer(now - 10, now + 100), true},
        {"issued slightly ahead", offer(now + 5000, now + 6000), true},
        {"issued too far ahead", offer(now + 5001, now + 6000), false},
        {"expired", offer(now - 100, now), false},
        {"window over a minute", offer(now - 1, now + 60000), false},
        {"own offer", offer(now - 10, now + 100, true), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(backend::find_active_call_offer({c.row}, now).has_value(), c.found);
    }
    // Both offers are valid, so the choice falls on the later row, index 1.
    auto older = offer(now - 10, now + 100);
    auto newer = offer(now - 5, now + 100);
    EXPECT_EQ(backend::find_active_call_offer({older, newer}, now), std::optional<std::size_t>(1));
}

TEST(MissedCalls, MarkingRules) {
    namespace st = quoralin::client_core::store;
    const std::int64_t now = 1'800'000'000'000;
    // The shown kind matters here, since marking turns call_offer into call_missed. Control events
    // get the plain text kind, and their meaning is read from content_kind and the raw body.
    auto item = [](std::string kind, const std::string& body, bool own = false) {
        st::LocalMessage m;
        m.content_kind = kind;
        m.own = own;
        m.body = {kind == "call_offer" ? st::Shown::call_offer : st::Shown::text, {}};
        m.raw_body.assign(body.begin(), body.end());
        return m;
    };
    // Expires exactly at now, the first millisecond at which a call counts as missed. The "still
    // rings" case expires one millisecond later.
    const auto ran_out = offer_json(70, 10, now - 60000, now);
    // An offer that ran out is missed unless it is the user's own or a later row with the same
    // call id settles it. The hang-up of call 71 does not settle call 70, and a body that cannot
    // be parsed leaves the row as it was.
    struct Case {
        const char* name;
        std::vector<st::LocalMessage> rows;
        bool missed;
    } cases[] = {
        {"ran out", {item("call_offer", ran_out)}, true},
        {"still rings", {item("call_offer", offer_json(70, 10, now - 59999, now + 1))}, false},
        {"own invitation", {item("call_offer", ran_out, true)}, false},
        {"answered", {item("call_offer", ran_out), item("call_answer", control_json(70, 10, "answer"), true)}, false},
        {"declined", {item("call_offer", ran_out), item("call_reject", control_json(70, 10, "reject"), true)}, false},
        {"another call's hang-up", {item("call_offer", ran_out), item("call_hangup", control_json(71, 10, "hangup"))}, true},
        {"unreadable", {item("call_offer", "{")}, false},
    };
    // A non-const reference, because the rows are marked in place. The offer is the first row in
    // each case, so the check looks at the front.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend::mark_missed_calls(c.rows, now);
        EXPECT_EQ(c.rows.front().body.kind == st::Shown::call_missed, c.missed);
    }

    // The list's newest item: an incoming invitation past its minute, nothing else.
    auto listed = [](st::Shown kind, std::int64_t expires) {
        // The conversation list has no message bodies to look at; the kind of its preview and the
        // expiry stored beside it have to be enough.
        st::ConversationRow row;
        row.preview = {kind, {}};
        row.invitation_expires_at_ms = expires;
        return row;
    };
    // Only the first row changes. The second still has a millisecond to run, the third has 0,
    // which means no known expiry and not one long past, and the fourth is an invitation the user
    // sent.
    std::vector<st::ConversationRow> rows{listed(st::Shown::call_offer, now), listed(st::Shown::call_offer, now + 1),
                                          listed(st::Shown::call_offer, 0), listed(st::Shown::call_offer_sent, now)};
    backend::mark_missed_calls(rows, now);
    EXPECT_EQ(rows[0].preview.kind, st::Shown::call_missed);
    EXPECT_EQ(rows[1].preview.kind, st::Shown::call_offer);
    EXPECT_EQ(rows[2].preview.kind, st::Shown::call_offer);
    EXPECT_EQ(rows[3].preview.kind, st::Shown::call_offer_sent);
}

TEST(MessagePosition, ParseTable) {
    const auto id = uid(5);
    // A saved position may be missing, a bare event id or a JSON object. A bare id gets a window
    // of 500, anything unusable gives offset 0, no id and a limit of 50. Fields are judged one by
    // one: a bad id is dropped while the limit beside it is cut from 20000 to 10000 and the offset
    // -3 is kept. 1.5e2 equals 150 but is not written as an integer, so the limit is 50.
    struct Case {
        std::optional<std::string> text;
        double offset;
        std::optional<quoralin::client_core::store::Uuid> id;
        std::uint64_t limit;
    } cases[] = {
        {std::nullopt, 0, std::nullopt, 50},
        {"end", 0, std::nullopt, 50},
        {id.to_string(), 0, id, 500},
        {"{\"id\":\"" + id.to_string() + "\",\"limit\":120,\"offset\":12.5}", 12.5, id, 120},
        {"{\"id\":\"nope\",\"limit\":20000,\"offset\":-3}", -3, std::nullopt, 10000},
        {"{\"limit\":10,\"offset\":\"x\"}", 0, std::nullopt, 50},
        {"{\"limit\":1.5e2}", 0, std::nullopt, 50},
        {"{\"limit\":-1}", 0, std::nullopt, 50},
        {"[1,2]", 0, std::nullopt, 50},
        {"garbage", 0, std::nullopt, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<none>"));
        const auto p = backend::parse_message_position(c.text);
        EXPECT_EQ(p.offset, c.offset);
        EXPECT_EQ(p.id, c.id);
        EXPECT_EQ(p.limit, c.limit);
    }
}

// Adds nothing to the fixture; it only groups the accessor tests under their own suite name.
class ConversationAccessorTest : public ReloadTest {};

TEST_F(ConversationAccessorTest, IndexRuleAndFields) {
    add_conversation(uid(10), "Первый", 3000, uid(2));
    add_conversation(uid(11), "Второй", 2000);
    auto b = make_backend();
    ASSERT_EQ(b->getConversation_count(), 2);
    // A negative index means the first row, while one past the end gives an empty text or 0. The
    // two sides are deliberately not treated alike, and the selection below follows the same rule
    // for negative numbers.
    EXPECT_EQ(b->conversation_title_at(-1), b->conversation_title_at(0));
    EXPECT_EQ(b->conversation_id_at(1), qid(11));
    EXPECT_EQ(b->conversation_id_at(2), QString());
    EXPECT_EQ(b->conversation_title_at(2), QString());
    EXPECT_EQ(b->conversation_unread_at(2), 0);
    EXPECT_EQ(b->conversation_time_at(2), QString());
    EXPECT_EQ(b->conversation_preview_at(2), QString());

    b->select_conversation(1);
    ASSERT_EQ(b->getSelected_conversation_id(), qid(11));
    // Row 5 does not exist, so the selection stays where it was instead of moving to the last row
    // or being cleared.
    b->select_conversation(5);
    EXPECT_EQ(b->getSelected_conversation_id(), qid(11)) << "out of range changes nothing";
    b->select_conversation(-3);
    EXPECT_EQ(b->getSelected_conversation_id(), b->conversation_id_at(0));
}

// One chat for each form of the time: hours and minutes for today, day and month for another day
// of this year, and the year added for older ones.
TEST_F(ConversationAccessorTest, TimeTexts) {
    const QDateTime now = QDateTime::currentDateTime();
    const QDate today = now.date();
    // Needs a day of the current year that is not today. February 3 serves, or February 4 when the
    // test runs on the 3rd; both exist in every year.
    const QDate other_day = today.month() == 2 && today.day() == 3 ? QDate(today.year(), 2, 4) : QDate(today.year(), 2, 3);
    const QDateTime at_today(today, QTime(14, 5));
    const QDateTime at_other(other_day, QTime(9, 0));
    const QDateTime at_last_year(QDate(today.year() - 3, 12, 31), QTime(23, 59));
    add_conversation(uid(10), "a", at_today.toMSecsSinceEpoch());
    add_conversation(uid(11), "b", at_other.toMSecsSinceEpoch());
    add_conversation(uid(12), "c", at_last_year.toMSecsSinceEpoch());
    auto b = make_backend();
    QStringList times;
    for (int i = 0; i < 3; ++i) times << b->conversation_time_at(i);
    // Both lists are sorted because the order of chats depends on the date of the run: in January
    // the February day lies ahead of today and comes first, later in the year it comes after.
    times.sort();
    QStringList expected{QStringLiteral("14:05"), other_day.toString(QStringLiteral("dd.MM")),
                         QStringLiteral("31.12.") + QString::number(today.year() - 3)};
    expected.sort();
    EXPECT_EQ(times, expected);
}

TEST_F(ConversationAccessorTest, PreviewIsRepaired) {
    add_conversation(uid(10), "Чат", 1000);
    receive(uid(10), {{uid(100), "text", "Рёма пишет"}});  // one marker only: left alone
    auto b = make_backend();
    EXPECT_EQ(b->conversation_preview_at(0), QStringLiteral("Рёма пишет"));
    receive(uid(10), {{uid(101), "text", "РїСЂРёРІРµС‚", 1700000000500}});
    // The new event is only in the store until this reload, and the preview shows it because it is
    // the chat's newest message.
    backend::reload_models(*b);
    EXPECT_EQ(b->conversation_preview_at(0), QStringLiteral("привет"));
}

TEST_F(ConversationAccessorTest, SelectionAppliesTheSavedAnchor) {
    add_conversation(uid(10), "a", 2000);
    add_conversation(uid(11), "b", 1000);
    // The anchor is kept in the metadata under a key ending in the chat's id. It is written for
    // the second chat, so it takes effect when that chat is selected and not at the start.
    set_meta("ui_chat_anchor_" + id_of(11), "{\"id\":\"" + id_of(77) + "\",\"limit\":300,\"offset\":4.5}");
    auto b = make_backend();
    b->select_conversation(1);
    EXPECT_EQ(b->state().timeline.message_limit, 300u);
    // No message with id 77 was stored. The id is kept from the anchor as it stands, without being
    // looked up first.
    EXPECT_EQ(b->state().timeline.restore_event_id, std::optional(uid(77)));
    EXPECT_EQ(b->restore_message_offset(), 4.5);
    // Chat 10 has no anchor of its own. Without a reset it would inherit the window of 300 and the
    // event to restore from the chat just left.
    b->select_conversation(0);
    EXPECT_EQ(b->state().timeline.message_limit, 50u) << "no anchor: the defaults";
    EXPECT_FALSE(b->state().timeline.restore_event_id);
}

TEST_F(ConversationAccessorTest, SavedMessagesKeepsOneConversation) {
    add_conversation(uid(10), "Другой", 5000);
    auto b = make_backend();
    b->open_saved_messages();
    const QString first = b->getSelected_conversation_id();
    EXPECT_EQ(b->getSelected_title(), QStringLiteral("Избранное"));
    // The id is written to the metadata as plain text, and this is what lets the second call find
    // the chat again instead of creating another.
    EXPECT_EQ(store::get_metadata(db(), "saved_messages_conversation_id").value(), std::optional(first.toStdString()));
    // Picks whichever row is not the saved chat, so the test does not depend on where that chat is
    // sorted.
    b->select_conversation(b->conversation_id_at(0) == first ? 1 : 0);
    ASSERT_NE(b->getSelected_conversation_id(), first);
    b->open_saved_messages();
    EXPECT_EQ(b->getSelected_conversation_id(), first);
    EXPECT_EQ(b->getConversation_count(), 2);
    // The own device is the only member, so there is nobody to send these messages to.
    const auto members = store::conversation_member_devices(db(), *backend::parse_store_uuid(QStringView(first)));
    ASSERT_TRUE(members);
    EXPECT_EQ(*members, std::vector<store::Uuid>{uid(kOwnDevice)});
}

// The chat and its key are one write: a notes chat that is not known as such would be encrypted
// and sent like any other.
TEST_F(ConversationAccessorTest, SavedMessagesIsRefusedWhenItsKeyCannotBeWritten) {
    // Refuses just this one key and lets other metadata be written. The abort has to undo the
    // creation of the chat as well, which works only if both are in the same transaction.
    raw_sql(data_folder() / "client.sqlite3",
            "CREATE TRIGGER refuse_notes_key BEFORE INSERT ON client_metadata "
            "WHEN NEW.key = 'saved_messages_conversation_id' BEGIN SELECT RAISE(ABORT, 'key refused'); END");
    auto b = make_backend();
    b->open_saved_messages();
    EXPECT_TRUE(b->getStatus().startsWith(QStringLiteral("Не удалось открыть Избранное: "))) << b->getStatus().toStdString();
    EXPECT_TRUE(b->getStatus().contains(QStringLiteral("key refused")));
    b->search_conversations(QString());
    EXPECT_EQ(b->getConversation_count(), 0) << "no chat is left behind without its key";
    // The outer value says that the read itself worked; the empty inner one says that the key is
    // absent.
    EXPECT_FALSE(store::get_metadata(db(), "saved_messages_conversation_id").value());
}

TEST_F(ConversationAccessorTest, SavedMessagesReusesAStoredIdAndNeedsAnAccount) {
    // Stored with braces and with no chat behind it. The id still has to be understood, the chat
    // is made under that id, and the key is written back without the braces.
    set_meta("saved_messages_conversation_id", "{" + id_of(42) + "}");
    auto b = make_backend();
    b->open_saved_messages();
    EXPECT_EQ(b->getSelected_conversation_id(), qid(42));
    EXPECT_EQ(store::get_metadata(db(), "saved_messages_conversation_id").value(), std::optional(id_of(42)));

    // Separate from the fixture's own store. Without an account there is no device to be the
    // chat's member, so no chat may be created.
    SeededStore bare;  // a store without an account
    auto without = bare.make_backend();
    without->open_saved_messages();
    EXPECT_EQ(without->getConversation_count(), 0);
    EXPECT_EQ(without->getStatus(), QStringLiteral("Проверяем сервер…"));
}

// A page of older rows is answered with the new rows alone (and the row they now stand
// before), yet the list ends up with exactly the entries a full answer would give it. A call
// whose rows fall on both sides of the page's edge, or a base that moved because a message
// arrived meanwhile (seen by the connection kept from the page before), take the full answer.
TEST_F(ReloadTest, OlderPagesAnswerOnlyTheirRowsAndMatchAFullAnswer) {
    const std::int64_t t0 = 1700000000000;
    // With the offer in row 55 its hang-up is row 115. The first window holds rows 110 to 159, the
    // first page brings 60 to 109 and the second 10 to 59, so the call comes together only with
    // the second page.
    const struct {
        const char* name;
        int call_at;  // -1: no call; else the offer's row, its hang-up 60 rows later
        bool arrives_meanwhile;
    } cases[] = {
        {"plain rows", -1, false},
        {"a call folding across the edge", 55, false},
        {"a message arrived before the page", -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The position in the table gives each case its own chat number, 5000 to 5002, and event
        // ids from number * 1000 on. The cases share one store, so their ids must not meet.
        const int conversation = 5000 + static_cast<int>(&c - cases);
        const store::Uuid chat = uid(conversation);
        add_conversation(chat, c.name, 2000);
        std::vector<Received> rows;
        for (int i = 0; i < 160; ++i) {
            const store::Uuid id = uid(conversation * 1000 + i);
            if (i == c.call_at)
                rows.push_back({id, "call_offer", offer_json(70, conversation, t0, t0 + 1), t0 + i, uid(2)});
            else if (c.call_at >= 0 && i == c.call_at + 60)
                rows.push_back({id, "call_hangup", control_json(70, conversation, "hangup"), t0 + i, uid(2)});
            else
                rows.push_back({id, "text", "**b" + std::to_string(i) + "**", t0 + i});
        }
        receive(chat, rows);
        auto b = make_backend();
        // Chats of the earlier cases are still in the store, so the chat is chosen by id instead
        // of relying on which one the backend starts with.
        b->state_mut().conversations.selected_conversation = chat;
        reload(*b);
        // Renders the held rows on the spot. Otherwise a worker's result could arrive during the
        // checks and change the rows being compared.
        for (auto& [id, r] : backend::render_markdown_cache(b->state().timeline.messages))
            b->state_mut().timeline.markdown_cache.insert_or_assign(id, r);
        const auto& state = b->state();
        b->message_row_changes(0);  // the list holds the newest 50 rows, rendered

        for (int page = 0; page < 2; ++page) {
            SCOPED_TRACE(page);
            // Arrives after the first page and is not followed by a reload, so the next page meets
            // a store with one row more than the window was counted against.
            if (c.arrives_meanwhile && page == 1) receive(chat, {{uid(conversation * 1000 + 999), "text", "новое", t0 + 999}});
            // Taken before the page is loaded, because the answer is a change against the rows the
            // list held until then.
            const int held = static_cast<int>(state.timeline.served_rows.size());
            QSignalSpy revisions(b.get(), &ChatBackend::message_revisionChanged);
            b->load_older_messages();
            EXPECT_EQ(revisions.count(), 1) << "the page comes with its rendering, in one update";
            EXPECT_NE(b->message_markdown_html(0).indexOf(QStringLiteral("<strong>")), -1) << "rendered on arrival";
            ASSERT_TRUE(state.timeline.rows_put_in_front);
            EXPECT_EQ(*state.timeline.rows_put_in_front, 50u);
            const auto answer = QJsonDocument::fromJson(b->message_row_changes(held).toUtf8()).object();
            // The rows recorded as served must equal those worked out afresh from all messages, so
            // a partial answer may not drift from a full one.
            EXPECT_EQ(state.timeline.served_rows, backend::visual_row_keys(state.timeline.messages, state.timeline.markdown_cache));
            const int removed = answer["removed"].toInt();
            // Applying the answer must give the full length. For plain rows on the first page, 50
            // held - 1 removed + 51 sent = 100: the 50 new ones and the old first row, sent again
            // because it now has a neighbour above.
            EXPECT_EQ(held - removed + answer["rows"].toArray().size(), static_cast<int>(state.timeline.served_rows.size()));
            EXPECT_EQ(answer["at"].toInt(), 0);
            if (c.arrives_meanwhile && page == 1)
                continue;  // the full answer, whose splice depends on where the new row lands
            else if (c.call_at >= 0 && page == 1)
                EXPECT_GT(removed, 1) << "the held hang-up folds into the offer the page brought";
            else
                EXPECT_EQ(removed, 1) << "only the row the page now stands before";
        }
    }
}

}  // namespace

namespace {

// A reload reads only what changed since the one before; what it then holds, and the renderings it
// keeps, are what a reload reading everything gives: new rows past the window, edits, deletions,
// a missed call that a later hang-up settles, an unsent row.
TEST_F(ReloadTest, AReloadReadingOnlyWhatChangedHoldsWhatAWholeReadGives) {
    // The steps below compare against the backend's own call clock, so the times are set around
    // the real present: the texts ten minutes ago and the offer expired for a minute.
    const std::int64_t now = backend::now_epoch_ms();
    add_conversation(uid(10), "Чат", 1000, uid(2));
    std::vector<Received> history;
    for (int i = 0; i < 60; ++i) history.push_back({uid(1000 + i), "text", "m" + std::to_string(i), now - 600000 + i, uid(2)});
    history.push_back({uid(1100), "call_offer", offer_json(70, 10, now - 120000, now - 60000), now - 120000, uid(2)});
    receive(uid(10), history);
    auto b = make_backend();
    reload(*b);
    // Of 61 stored rows the window holds the newest 50: the call and the texts m11 to m59, which
    // makes 49 renderings.
    ASSERT_TRUE(process_events_until([&] { return b->state().timeline.markdown_cache.size() == 49u; }));  // the call has none
    namespace st = quoralin::client_core::store;
    // The reference: reads the page straight from the store, past anything the backend holds, and
    // marks missed calls by the same clock, since the store does not do that marking.
    const auto whole_read = [&] {
        auto page = st::load_message_page(db(), uid(10), uid(kOwnDevice), 50);
        EXPECT_TRUE(page);
        backend::mark_missed_calls(*page, b->services().call_clock_ms());
        return *page;
    };
    const auto rendered = [&](int n) { return b->state().timeline.markdown_cache.contains(uid(n)); };
    ASSERT_EQ(b->state().timeline.messages.back().body.kind, st::Shown::call_missed);

    struct Step {
        const char* what;
        // Returns nothing, because the gtest ASSERT macros may be used only in functions without a
        // return value.
        std::function<void()> change;
    };
    // The steps build on one another in the same store, so each reload starts from what the one
    // before left. The edit and the deletion aim at m55 and m56, both inside the window.
    const std::vector<Step> steps{
        {"a new message", [&] { receive(uid(10), {{uid(2000), "text", "новое", now, uid(2)}}); }},
        {"an edit", [&] { receive(uid(10), {{uid(2001), "edit", R"({"target":")" + id_of(1055) + R"(","text":"правка"})", now, uid(2)}}); }},
        {"a deletion", [&] { receive(uid(10), {{uid(2002), "delete", R"({"target":")" + id_of(1056) + R"("})", now, uid(2)}}); }},
        {"the missed call hung up", [&] { receive(uid(10), {{uid(2003), "call_hangup", control_json(70, 10, "hangup"), now, uid(2)}}); }},
        {"an unsent row", [&] {
             ASSERT_TRUE(st::enqueue_pending_plaintext(db(), uid(2004), uid(10), "text", bytes("черновик"), now + 1));
         }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        reload(*b);
        // Compares whole rows and not just ids, so a row kept with an old body, state or call
        // marking is found.
        EXPECT_EQ(b->state().timeline.messages, whole_read());
        EXPECT_EQ(b->getMessage_count(), static_cast<int>(whole_read().size()));
        EXPECT_TRUE(b->state().timeline.held_page) << "the next reload reads only what changes";
    }
    EXPECT_TRUE(rendered(1057)) << "an unchanged row keeps its rendering";
    // The few rows a change brings are rendered in the reload itself: the edited row shows its
    // new text at once, and nothing holds the deleted row's old one.
    ASSERT_TRUE(rendered(1055) && rendered(2000));
    EXPECT_EQ(b->state().timeline.markdown_cache.at(uid(1055)).html, "<p>правка</p>\n");
    // The deleted row may have a rendering or none. If it has one, it must not contain the old
    // text m56.
    if (rendered(1056)) {
        EXPECT_EQ(b->state().timeline.markdown_cache.at(uid(1056)).html.find("m56"), std::string::npos);
    }
}

}  // namespace
