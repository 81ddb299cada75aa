// The one-pass page table: a file from before it upgrades with its rows kept and the same pages,
// and the table follows every later change to events and plaintexts.
#include <gtest/gtest.h>

#include "quoralin/store/messages.hpp"
#include "test_support.hpp"

namespace quoralin::client_core::store::testing {
namespace {
namespace fs = std::filesystem;

// A row's text, with an envelope still sealed as "locked".
std::string shown(const ShownText& body) { return body.kind == Shown::awaiting_decryption ? "locked" : body.detail; }

constexpr std::int64_t kTableSecond = 1'700'000'000'000;

Result<ClientStore> open_at(const fs::path& db) { return open_local_store(db, StoreOptions{.busy_timeout_ms = 200}); }

// Turns a current file back into the one the previous version left: no page table, no triggers, no marker.
void to_previous_version(const fs::path& db) {
    RawDb raw(db);
    for (const auto& trigger : raw.column("SELECT name FROM sqlite_master WHERE type = 'trigger'"))
        raw.exec("DROP TRIGGER " + trigger);
    raw.exec("DROP TABLE message_page_projection");
    raw.exec("DELETE FROM client_metadata WHERE key = 'message_page_projection_v1'");
}

// Decrypted, undecrypted (pairwise and group), edited, deleted, odd dates, a negative sequence and unsent items.
void fill(const ClientStore& s, const fs::path& db) {
    ASSERT_OK(set_account(s, kMe));
    std::vector<CachedEvent> events;
    for (int i = 1; i <= 8; ++i)
        events.push_back(event(i, kConv, i % 3 ? kPeer : kMe, id(100 + i), i == 5 ? "message.olm.group.v1" : "message.olm.v1",
                               "cipher " + std::to_string(i), kTableSecond + i * 1500));
    events.push_back(event(9, id(51), kPeer, id(109)));  // another conversation
    ASSERT_OK(apply_sync_batch(s, events, "c"));
    ASSERT_OK(decrypt(s, {{id(101), "text", to_bytes("hello")},
                          {id(102), "attachment", to_bytes(R"({"file_name":"a.png","mime":"image/png"})")},
                          {id(103), "text", to_bytes("mine")},
                          {id(106), "edit", to_bytes(R"({"target":")" + id(103).to_string() + R"(","text":" better "})")},
                          {id(107), "delete", to_bytes(R"({"target":")" + id(101).to_string() + R"("})")},
                          {id(109), "text", to_bytes("elsewhere")}}));
    RawDb raw(db);
    raw.exec("UPDATE cached_events SET created_at = 'not a date' WHERE server_sequence = 2");
    raw.exec("UPDATE cached_events SET created_at = '2023-11-14 22:13:20' WHERE server_sequence = 8");
    raw.exec("INSERT INTO cached_events VALUES (-4, " + sq(kConv) + ", " + sq(kPeer) + ", " + sq(id(110)) +
             ", 'saved.local.v1', CAST('neg' AS BLOB), '2023-11-14T22:13:25Z')");
    ASSERT_OK(put_outbox(s, id(201), kConv, kTableSecond + 20000, "text", "queued"));
    ASSERT_OK(enqueue_pending_plaintext(s, id(202), kConv, "text", to_bytes("draft"), kTableSecond + 30000));
}

std::vector<std::string> dump(const fs::path& db) {
    RawDb raw(db);
    auto rows = raw.column(
        "SELECT quote(server_sequence) || quote(conversation_id) || quote(sender_device_id) || quote(client_event_id) "
        "|| quote(event_kind) || quote(ciphertext) || quote(created_at) FROM cached_events ORDER BY server_sequence");
    for (auto& r : raw.column("SELECT quote(client_event_id) || quote(content_kind) || quote(plaintext) "
                              "FROM decrypted_messages ORDER BY client_event_id"))
        rows.push_back(r);
    return rows;
}

std::vector<LocalMessage> page_of(const ClientStore& s, std::size_t limit) {
    auto p = load_message_page(s, kConv, kMe, limit);
    EXPECT_TRUE(p) << p.error().full();
    return p ? *p : std::vector<LocalMessage>{};
}

// The same history written twice: once by the current store, once into a previous-version file
// that is then upgraded. Stored rows stay byte for byte and the pages come out the same.
TEST(PageTable, PreviousVersionFileUpgradesWithRowsKeptAndTheSamePages) {
    TempDir dir;
    const auto current_db = dir.path() / "current" / "client.sqlite3";
    const auto old_db = dir.path() / "old" / "client.sqlite3";
    auto current = open_at(current_db);
    ASSERT_OK(current);
    fill(*current, current_db);

    auto old = open_at(old_db);
    ASSERT_OK(old);
    to_previous_version(old_db);
    fill(*old, old_db);  // the handle runs no migrations: written as the previous version would
    const auto stored = dump(old_db);
    ASSERT_EQ(RawDb(old_db).integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'message_page_projection'"), 0);

    auto upgraded = open_at(old_db);
    ASSERT_OK(upgraded);
    EXPECT_EQ(dump(old_db), stored);
    EXPECT_EQ(RawDb(old_db).text("SELECT value FROM client_metadata WHERE key = 'message_page_projection_v1'"), "1");
    for (std::size_t limit : {50u, 3u, 0u}) EXPECT_EQ(page_of(*upgraded, limit), page_of(*current, limit)) << limit;

    // What the page makes of that history, spelled out once: 101 deleted, 103 edited, the bad date of
    // 102 takes the running time, whole seconds only.
    std::vector<std::string> seen;
    for (const auto& m : page_of(*upgraded, 50))
        seen.push_back(m.client_event_id.to_string().substr(33) + " " + shown(m.body) + " " + std::to_string(m.created_at_ms - kTableSecond));
    const std::string locked = "locked";
    EXPECT_EQ(seen, (std::vector<std::string>{"102 🖼 a.png 5000", "103 better 4000", "110 neg 5000", "104 " + locked + " 6000",
                                              "105 " + locked + " 7000", "108 " + locked + " 0", "201 queued 20000",
                                              "202 draft 30000"}));

    // Later writes reach the upgraded table through its triggers, same as in a new file: a first
    // and a replaced plaintext, a new event, and raw edits of both tables.
    for (const auto& [s, db] : {std::pair{*upgraded, old_db}, std::pair{*current, current_db}}) {
        ASSERT_OK(decrypt(s, {{id(104), "text", to_bytes("late")}, {id(102), "text", to_bytes("replaced")}}));
        ASSERT_OK(apply_sync_batch(s, std::vector{event(20, kConv, kPeer, id(120), "message.olm.v1", "c", kTableSecond + 40000)}, "c"));
        RawDb raw(db);
        raw.exec("DELETE FROM cached_events WHERE server_sequence = 8");
        raw.exec("UPDATE decrypted_messages SET plaintext = CAST('mine 2' AS BLOB) WHERE client_event_id = " + sq(id(103)));
        raw.exec("DELETE FROM decrypted_messages WHERE client_event_id = " + sq(id(107)));  // the delete is unread again
    }
    const auto after = page_of(*upgraded, 50);
    EXPECT_EQ(after, page_of(*current, 50));
    seen.clear();
    for (const auto& m : after) seen.push_back(m.client_event_id.to_string().substr(33) + " " + shown(m.body));
    EXPECT_EQ(seen, (std::vector<std::string>{"101 hello", "102 replaced", "103 better", "110 neg", "104 late",
                                              "105 " + locked, "107 " + locked, "201 queued", "202 draft",
                                              "120 " + locked}));
    EXPECT_EQ(after[2].raw_body, to_bytes("mine 2"));
}

}  // namespace
}  // namespace quoralin::client_core::store::testing
