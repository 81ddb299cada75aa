// Start-up: folder, schema, migrations from older files, the peer repair, and open failures.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "test_support.hpp"

namespace quoralin::client_core::store::testing {
namespace {
namespace fs = std::filesystem;

// The columns every build since the first has had.
const std::string kAddConversation =
    "INSERT INTO local_conversations (conversation_id, kind, title, peer_device_id, created_at_ms, last_sequence) "
    "VALUES (";

// Every test gets its own temporary folder, with the database one level down in a folder that does
// not exist yet. The usual pattern is to open the store, change the file through RawDb as an older
// build or a fault would have left it, open it again and compare the rows. Each open() counts as
// one program start, with schema creation, migrations and repairs.
class SchemaTest : public ::testing::Test {
protected:
    fs::path db() const { return dir_.path() / "Quoralin" / "client.sqlite3"; }
    // The short busy timeout makes a lock left behind by another connection show up after 200 ms
    // instead of holding up the test.
    Result<ClientStore> open() { return open_local_store(db(), StoreOptions{.busy_timeout_ms = 200}); }
    // An older database: tables created by hand before the store ever opens it.
    void prepare_old(const std::string& sql) {
        // SQLite does not create missing folders, and the store has not run yet to do it.
        fs::create_directories(db().parent_path());
        RawDb(db()).exec(sql);
    }
    TempDir dir_;
};

TEST_F(SchemaTest, FirstStartCreatesFolderTablesIndexesAndMarkers) {
    ASSERT_FALSE(fs::exists(db().parent_path()));
    ASSERT_OK(open());
    ASSERT_TRUE(fs::exists(db()));
    RawDb raw(db());
    // An exact count: adding or dropping a table in the schema means changing this number, and the
    // same goes for the indexes below.
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 25);
    // Indexes that SQLite makes by itself for UNIQUE and PRIMARY KEY have no SQL text, so the
    // filter counts the declared ones.
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 9);
    // A marker of "1" records that a migration is done. A fresh file gets all three, so the next
    // start does not run them.
    EXPECT_EQ(raw.text("SELECT value FROM client_metadata WHERE key = 'conversation_read_state_v1'"), "1");
    EXPECT_EQ(raw.text("SELECT value FROM client_metadata WHERE key = 'conversation_summary_projection_v1'"), "1");
    EXPECT_EQ(raw.text("SELECT value FROM client_metadata WHERE key = 'message_page_projection_v1'"), "1");
    // A new file has the column from the start; an older one gains it by migration, tested further
    // down.
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM pragma_table_info('local_trust_checkpoint') "
                          "WHERE name = 'roster_snapshot_hash'"),
              1);
    // WAL mode is kept in the database file itself, which is why this separate connection can see
    // it.
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
}

TEST_F(SchemaTest, SecondStartChangesNothingButRepairsPeerlessDirectChats) {
    ASSERT_OK(open());
    {
        RawDb raw(db());
        // The own device is id(2); the repair has to leave it out when it looks for a peer.
        raw.exec("INSERT INTO local_account VALUES (1, " + sq(id(1)) + ", " + sq(id(2)) + ", 'me')");
        // Four cases: a direct chat without a peer, one that has a peer, one with the person's own
        // messages alone, and a group.
        raw.exec(kAddConversation + sq(id(10)) + ", 'direct', 'a', NULL, 5, 3)");
        raw.exec(kAddConversation + sq(id(11)) + ", 'direct', 'b', " + sq(id(99)) + ", 5, 3)");
        raw.exec(kAddConversation + sq(id(12)) + ", 'direct', 'only mine', NULL, 5, 3)");
        raw.exec(kAddConversation + sq(id(13)) + ", 'group', 'g', NULL, 5, 3)");
        // Each entry is sequence, conversation, sender. Conversation 10 hears from 3, then 4, then
        // the own device 2.
        for (auto [seq, conv, sender] : {std::tuple{1, 10, 3}, {2, 10, 4}, {3, 10, 2}, {4, 11, 3}, {5, 12, 2}, {6, 13, 3}})
            raw.exec("INSERT INTO cached_events VALUES (" + std::to_string(seq) + ", " + sq(id(conv)) + ", " +
                     sq(id(sender)) + ", " + sq(id(100 + seq)) + ", 'message.olm.v1', x'00', '2024-01-01T00:00:00Z')");
        raw.exec("UPDATE client_metadata SET value = value");
    }
    ASSERT_OK(open());
    RawDb raw(db());
    // The newest event comes from the own device and is passed over, so the peer is the sender
    // before it, 4, and not the first one, 3.
    EXPECT_EQ(raw.text("SELECT peer_device_id FROM local_conversations WHERE conversation_id = " + sq(id(10))), id(4).to_string());
    // A peer already set is kept, even though the cached message came from device 3.
    EXPECT_EQ(raw.text("SELECT peer_device_id FROM local_conversations WHERE conversation_id = " + sq(id(11))), id(99).to_string());
    // With no sender but the own device there is nobody to pick, so the peer stays NULL.
    EXPECT_EQ(raw.text("SELECT peer_device_id FROM local_conversations WHERE conversation_id = " + sq(id(12))), std::nullopt);
    EXPECT_EQ(raw.text("SELECT peer_device_id FROM local_conversations WHERE conversation_id = " + sq(id(13))), std::nullopt);
    // Markers were "1", so the projection was not rebuilt: these conversations still have no summary rows.
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM conversation_summary_projection"), 0);
}

// A file an earlier build's store wrote (tests/data/worded-titles.sqlite3), which kept the worded
// default titles themselves: its untitled conversations read as untitled and its named ones as
// they were, and a group known so far only from its events still takes the group default.
TEST_F(SchemaTest, WordedDefaultTitlesOfAnEarlierBuildReadAsUntitled) {
    fs::create_directories(db().parent_path());
    // Works on a copy, because opening the store may change the file and the test data has to stay
    // as it was written.
    fs::copy_file(QUORALIN_STORE_TEST_DATA "/worded-titles.sqlite3", db());
    // Opens the store anew on each call, so calling it twice means two starts. On failure it
    // returns an empty map, which then fails the comparison. Titles are keyed by the first eight
    // characters of the conversation id.
    const auto titles = [&] {
        auto s = open();
        EXPECT_TRUE(s);
        std::map<std::string, Title> out;
        if (!s) return out;
        auto rows = list_conversation_summaries_max(*s);
        EXPECT_TRUE(rows);
        if (rows)
            for (const auto& r : *rows) out[r.conversation_id.to_string().substr(0, 8)] = r.title;
        return out;
    };
    const std::map<std::string, Title> before{
        {"0a1b2c3d", {TitleKind::direct_default, "0a1b2c3d"}},  // made by an event
        {"4e5f6a7b", {TitleKind::group_default, "4e5f6a7b"}},   // found by discovery
        {"9c8d7e6f", {TitleKind::direct_default, "9c8d7e6f"}},  // a group seen only in its events so far
        {"13572468", given_title("Семья")},                     // renamed
        {"24681357", given_title("Работа")},                    // saved with its title
    };
    EXPECT_EQ(titles(), before);
    EXPECT_EQ(titles(), before) << "a second start changes nothing";

    auto s = open();
    ASSERT_OK(s);
    const Uuid group = id_text("9c8d7e6f-0000-4000-8000-000000000012");
    // Discovery brings the real kind of a conversation that its events alone had made look direct.
    ASSERT_OK(insert_discovered_conversation(
        *s, {group, ConversationKind::group, {id_text("00000000-0000-4000-8000-000000000001")}, records::UtcDateTime::from_unix_ms(1)}));
    // Exactly one entry may differ afterwards; the renamed and saved titles must come through
    // discovery unchanged.
    auto after = before;
    after["9c8d7e6f"] = {TitleKind::group_default, "9c8d7e6f"};
    EXPECT_EQ(titles(), after);
    // The earlier build's text stays in its column, so that build still reads its own rows.
    EXPECT_EQ(RawDb(db()).text("SELECT title FROM local_conversations WHERE conversation_id LIKE '0a1b2c3d%'"),
              "Чат 0a1b2c3d");
}

TEST_F(SchemaTest, CheckpointWithoutRosterHashGainsTheColumn) {
    // This table alone exists beforehand, with one row in it, so the start has to create the
    // others around it and keep the row.
    prepare_old(
        "CREATE TABLE local_trust_checkpoint (singleton INTEGER PRIMARY KEY CHECK (singleton = 1), "
        "account_id TEXT NOT NULL, sequence INTEGER NOT NULL CHECK (sequence > 0), "
        "head_hash BLOB NOT NULL CHECK (length(head_hash) = 32), "
        "revocation_epoch INTEGER NOT NULL CHECK (revocation_epoch >= 0));"
        "INSERT INTO local_trust_checkpoint VALUES (1, 'acct', 7, zeroblob(32), 0);");
    ASSERT_OK(open());
    RawDb raw(db());
    // The existing row has no roster hash to fill in, so the new column must allow NULL.
    EXPECT_EQ(raw.text("SELECT quote(roster_snapshot_hash) FROM local_trust_checkpoint"), "NULL");
    // The added column comes with its own check: a single byte is refused although NULL is
    // allowed.
    EXPECT_THROW(raw.exec("UPDATE local_trust_checkpoint SET roster_snapshot_hash = x'00'"), std::runtime_error);
    ASSERT_OK(open());  // the column check makes the step idempotent
}

// A file from before read state and the summary projection: both run, read state first.
TEST_F(SchemaTest, FileWithoutMarkersSeedsReadStateThenRebuildsSummaries) {
    ASSERT_OK(open());
    {
        RawDb raw(db());
        // Starting from the current schema and taking out the markers and read positions leaves
        // the file looking as if neither migration had run.
        raw.exec("DELETE FROM client_metadata; DELETE FROM conversation_read_state;");
        raw.exec("INSERT INTO local_account VALUES (1, " + sq(id(1)) + ", " + sq(id(2)) + ", 'me')");
        // The conversation's last sequence is 2, which the read-state step takes as its starting
        // position.
        raw.exec(kAddConversation + sq(id(10)) + ", 'direct', 'a', NULL, 777, 2)");
        raw.exec(kAddConversation + sq(id(11)) + ", 'direct', 'empty', NULL, 888, 0)");
        raw.exec("INSERT INTO cached_events VALUES (1, " + sq(id(10)) + ", " + sq(id(3)) +
                 ", " + sq(id(101)) + ", 'message.olm.v1', x'aa', '2024-01-01T00:00:10Z')");
        raw.exec("INSERT INTO cached_events VALUES (2, " + sq(id(10)) + ", " + sq(id(3)) +
                 ", " + sq(id(102)) + ", 'message.olm.v1', x'bb', '2024-01-01T00:00:20.5Z')");
        // Just the second event is decrypted, so the summary has a body to show while the first
        // stays unreadable.
        raw.exec("INSERT INTO decrypted_messages VALUES (" + sq(id(102)) + ", 'text', CAST('hi' AS BLOB))");
    }
    ASSERT_OK(open());
    RawDb raw(db());
    // Old history counts as read up to the last known sequence, so an update does not turn it all
    // into unread messages.
    EXPECT_EQ(raw.integer("SELECT last_read_sequence FROM conversation_read_state WHERE conversation_id = " + sq(id(10))), 2);
    // Midnight on 2024-01-01 UTC is 1704067200 seconds; 20.5 seconds later gives 1704067220000,
    // with the half second dropped. Unread is 0 because the read position was set first; with the
    // steps swapped, both events would have been counted.
    EXPECT_EQ(raw.text("SELECT latest_sequence || '|' || latest_created_at_ms || '|' || latest_decrypted || '|' || "
                       "latest_content_kind || '|' || CAST(latest_body AS TEXT) || '|' || unread_count || '|' || "
                       "cached_event_count FROM conversation_summary_projection WHERE conversation_id = " + sq(id(10))),
              "2|1704067220000|1|text|hi|0|2");
    // Without events the summary falls back to the conversation's creation time, 888, and to kind
    // text. The coalesce is needed because joining a NULL with || would make the whole result
    // NULL.
    EXPECT_EQ(raw.text("SELECT latest_sequence || '|' || latest_created_at_ms || '|' || "
                       "coalesce(latest_client_event_id, 'null') || '|' || latest_decrypted || '|' || latest_content_kind "
                       "|| '|' || unread_count || '|' || cached_event_count FROM conversation_summary_projection "
                       "WHERE conversation_id = " + sq(id(11))),
              "0|888|null|0|text|0|0");
}

// A marker other than "1" makes its migration run again; the rebuild counts what read state allows.
TEST_F(SchemaTest, MarkerZeroRerunsAndRebuildUsesTheUnreadRule) {
    ASSERT_OK(open());
    {
        RawDb raw(db());
        raw.exec("INSERT INTO local_account VALUES (1, " + sq(id(1)) + ", " + sq(id(2)) + ", 'me')");
        raw.exec(kAddConversation + sq(id(10)) + ", 'direct', 'a', NULL, 1, 0)");
        // A null entry means the event gets no decrypted row.
        const char* kinds[] = {nullptr, "edit", "call_offer", "call_hangup", nullptr};
        for (int i = 0; i < 5; ++i) {
            int sender = i == 4 ? 2 : 3;  // the last one is our own
            // The date cannot be parsed, so the summary has to take the conversation's creation
            // time, 1.
            raw.exec("INSERT INTO cached_events VALUES (" + std::to_string(i + 1) + ", " + sq(id(10)) + ", " +
                     sq(id(sender)) + ", " + sq(id(100 + i)) + ", 'message.olm.v1', x'00', 'not a date')");
            if (kinds[i])
                raw.exec("INSERT INTO decrypted_messages VALUES (" + sq(id(100 + i)) + ", '" + kinds[i] + "', x'7b7d')");
        }
        // Resets one marker and leaves the read-state one alone, so no read position is seeded and
        // all five events are weighed.
        raw.exec("UPDATE client_metadata SET value = '0' WHERE key = 'conversation_summary_projection_v1'");
    }
    ASSERT_OK(open());
    RawDb raw(db());
    // undecrypted and call_offer count; edit, call_hangup and our own do not; a bad date falls back.
    EXPECT_EQ(raw.text("SELECT unread_count || '|' || latest_created_at_ms || '|' || cached_event_count "
                       "FROM conversation_summary_projection"),
              "2|1|5");
    // The rebuild sets its marker back to "1", so the next start skips it.
    EXPECT_EQ(raw.text("SELECT value FROM client_metadata WHERE key = 'conversation_summary_projection_v1'"), "1");
}

TEST_F(SchemaTest, FailedMigrationRollsBackWholeAndRunsAgainNextStart) {
    ASSERT_OK(open());
    {
        RawDb raw(db());
        raw.exec(kAddConversation + sq(id(10)) + ", 'direct', 'a', NULL, 1, 0)");
        // The values 41 and 9 match nothing in this empty conversation, so they show whether the
        // old row survived or was rebuilt.
        raw.exec("INSERT INTO conversation_summary_projection (conversation_id, latest_sequence, unread_count) VALUES (" +
                 sq(id(10)) + ", 41, 9)");
        // Has to come before the trigger is created, which would otherwise abort this update too.
        raw.exec("UPDATE client_metadata SET value = '0' WHERE key = 'conversation_summary_projection_v1'");
        // Makes the migration fail when it writes its marker. Whatever it has changed by then must
        // be undone in the same transaction.
        raw.exec("CREATE TRIGGER fail_marker BEFORE UPDATE ON client_metadata "
                 "WHEN NEW.key = 'conversation_summary_projection_v1' BEGIN SELECT RAISE(ABORT, 'injected'); END");
    }
    auto failed = open();
    ASSERT_FALSE(failed);
    // The SQLite text is found in full(), so the cause survives the context added around it.
    EXPECT_NE(failed.error().full().find("injected"), std::string::npos);
    {
        RawDb raw(db());
        // Both the old summary and the marker "0" are still there. If the marker alone had moved,
        // the next start would skip the rebuild for good.
        EXPECT_EQ(raw.text("SELECT latest_sequence || '|' || unread_count FROM conversation_summary_projection"), "41|9");
        EXPECT_EQ(raw.text("SELECT value FROM client_metadata WHERE key = 'conversation_summary_projection_v1'"), "0");
        raw.exec("DROP TRIGGER fail_marker");
    }
    ASSERT_OK(open());
    RawDb raw(db());
    // With the trigger gone the rebuild completes, and a conversation without events comes out as
    // 0 and 0.
    EXPECT_EQ(raw.text("SELECT latest_sequence || '|' || unread_count FROM conversation_summary_projection"), "0|0");
}

TEST_F(SchemaTest, OpenFailuresCarryTheirContext) {
    // The explicit length keeps the NUL byte inside the name; without it the string would end at
    // "bad".
    auto nul = open_local_store(dir_.path() / std::string("bad\0name", 8));
    ASSERT_FALSE(nul);
    // rfind with position 0 tests for a prefix. The path after it is left out of the comparison
    // because it holds the NUL.
    EXPECT_EQ(nul.error().message().rfind("open client SQLite ", 0), 0u);

    fs::create_directories(dir_.path() / "blocker");
    std::ofstream(dir_.path() / "file") << "x";
    // An ordinary file stands where a folder is needed, so the failure comes before SQLite is
    // involved, and the message names the folder, not the database.
    auto no_dir = open_local_store(dir_.path() / "file" / "sub" / "client.sqlite3");
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().message(), "create client data directory " + (dir_.path() / "file" / "sub").string());

    // Here the parent folder exists, so that step passes and the open itself fails on a path that
    // is a folder.
    auto is_dir = open_local_store(dir_.path() / "blocker");
    ASSERT_FALSE(is_dir);
    EXPECT_EQ(is_dir.error().message(), "open client SQLite " + (dir_.path() / "blocker").string());
}

}  // namespace
}  // namespace quoralin::client_core::store::testing
