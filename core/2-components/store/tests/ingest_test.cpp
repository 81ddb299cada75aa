// Sync pages into the cache, the summary bookkeeping, decryption batches.
#include <gtest/gtest.h>

#include <limits>

#include "quoralin/store/conversations.hpp"
#include "test_support.hpp"

namespace quoralin::client_core::store::testing {
namespace {

const Uuid kIngestConv = id_text("abcdef01-2345-4678-8000-000000000010");

class IngestTest : public StoreTest {
protected:
    void SetUp() override { ASSERT_OK(set_account(store(), kMe)); }
    std::string summary() {
        return *raw().text("SELECT latest_client_event_id || '|' || latest_sequence || '|' || latest_decrypted || '|' || "
                           "latest_content_kind || '|' || unread_count || '|' || cached_event_count "
                           "FROM conversation_summary_projection WHERE conversation_id = " + sq(kIngestConv));
    }
    ShownText latest_preview() {
        auto rows = list_conversation_summaries_max(store());
        EXPECT_TRUE(rows && !rows->empty());
        return rows->front().preview;
    }
};

TEST_F(IngestTest, PageCreatesConversationAndSummaryAndIsIdempotent) {
    std::vector events{event(5, kIngestConv, kPeer, id(105), "message.olm.v1", "c5", 1700000000250),
                       event(3, kIngestConv, kPeer, id(103)), event(4, kIngestConv, kMe, id(104))};
    ASSERT_OK(apply_sync_batch(store(), events, "cursor"));
    const std::string once = summary();
    EXPECT_EQ(once, id(105).to_string() + "|5|0|text|2|3");
    ASSERT_OK(apply_sync_batch(store(), events, "cursor"));
    EXPECT_EQ(summary(), once);
    auto r = raw();
    EXPECT_EQ(r.text("SELECT kind || '|' || COALESCE('untitled ' || default_title, title) || '|' || created_at_ms || '|' || last_sequence || '|' || peer_device_id "
                     "FROM local_conversations"),
              "direct|untitled direct|1700000000250|5|" + kPeer.to_string());
    EXPECT_EQ(r.text("SELECT created_at FROM cached_events WHERE server_sequence = 5"), "2023-11-14T22:13:20.250+00:00");
}

// A page is written a conversation at a time; the rows must be those of one event at a time.
TEST_F(IngestTest, APageLeavesTheRowsThatItsEventsOneByOneLeave) {
    const Uuid other = id(77);
    std::vector<CachedEvent> page{
        event(7, kIngestConv, kMe, id(107), "message.olm.v1", "own", 1700000007000),  // queued here: its copy is known
        event(11, kIngestConv, kPeer, id(111), "message.olm.v1", "edit", 1700000011000),
        event(5, kIngestConv, kPeer, id(105), "message.olm.v1", "c5", 1700000005000),
        event(9, other, kMe, id(109)),  // a conversation that only this device has written to so far
        event(6, kIngestConv, kPeer, id(106), "message.olm.v1", "c6", 1700000006000),
        event(10, other, kPeer, id(110)),
        event(4, kIngestConv, kPeer, id(104)),  // at the read pointer: not unread
        event(5, kIngestConv, kPeer, id(105), "message.olm.v1", "c5", 1700000005000),  // repeated in the page
    };
    const auto prepare = [&](const ClientStore& s) {
        ASSERT_OK(set_account(s, kMe));
        ASSERT_OK(apply_sync_batch(s, std::vector{event(4, kIngestConv, kPeer, id(104)), event(3, kIngestConv, kPeer, id(103))}, "c"));
        ASSERT_OK(mark_conversation_read(s, kIngestConv, id(104), 10));
        ASSERT_OK(enqueue_pending_plaintext(s, id(107), kIngestConv, "text", to_bytes("моё"), 1700000006500));
        ASSERT_OK(enqueue_pending_plaintext(s, id(111), kIngestConv, "edit", to_bytes("{}"), 1700000006600));
    };
    const auto dump = [](const std::filesystem::path& path) {
        RawDb db(path);
        std::vector<std::string> rows;
        for (const char* sql :
             {"SELECT conversation_id || kind || title || COALESCE(default_title, '-') || created_at_ms || last_sequence || COALESCE(peer_device_id, '-') "
              "FROM local_conversations ORDER BY conversation_id",
              "SELECT server_sequence || conversation_id || sender_device_id || client_event_id || event_kind || "
              "hex(ciphertext) || created_at FROM cached_events ORDER BY server_sequence",
              "SELECT conversation_id || server_sequence || client_event_id || COALESCE(created_at_ms, '-') || "
              "COALESCE(content_kind, '-') || COALESCE(hex(plaintext), '-') FROM message_page_projection "
              "ORDER BY conversation_id, server_sequence",
              "SELECT conversation_id || latest_sequence || latest_created_at_ms || latest_client_event_id || "
              "latest_event_kind || hex(latest_body) || latest_decrypted || latest_content_kind || unread_count || "
              "cached_event_count FROM conversation_summary_projection ORDER BY conversation_id"})
            for (auto& row : db.column(sql)) rows.push_back(std::move(row));
        return rows;
    };
    prepare(store());
    ASSERT_OK(apply_sync_batch(store(), page, "c"));
    TempDir one_by_one;
    auto single = open_local_store(one_by_one.path() / "c.sqlite3");
    ASSERT_OK(single);
    prepare(*single);
    for (const auto& e : page) ASSERT_OK(apply_sync_batch(*single, std::vector{e}, "c"));
    const auto rows = dump(db_path());
    EXPECT_EQ(rows, dump(one_by_one.path() / "c.sqlite3"));
    EXPECT_EQ(summary(), id(111).to_string() + "|11|1|edit|2|6");  // 5 and 6 unread; the edit does not count
}

TEST_F(IngestTest, ReadPointerOwnEventsAndMissingAccountDecideUnread) {
    ASSERT_OK(apply_sync_batch(store(), std::vector{event(1, kIngestConv, kPeer, id(101))}, "c"));
    auto marked = mark_conversation_read(store(), kIngestConv, id(101), 10);
    ASSERT_OK(marked);
    ASSERT_OK(apply_sync_batch(store(), std::vector{event(2, kIngestConv, kMe, id(102)), event(3, kIngestConv, kPeer, id(103))}, "c"));
    EXPECT_EQ(summary(), id(103).to_string() + "|3|0|text|1|3");

    TempDir other;
    auto bare = open_local_store(other.path() / "c.sqlite3");  // no local account: every sender counts
    ASSERT_OK(bare);
    ASSERT_OK(apply_sync_batch(*bare, std::vector{event(1, kIngestConv, kMe, id(101))}, "c"));
    EXPECT_EQ(RawDb(other.path() / "c.sqlite3").integer("SELECT unread_count FROM conversation_summary_projection"), 1);
}

TEST_F(IngestTest, DecryptionCorrectsUnreadAndFollowsTheLatestOnly) {
    ASSERT_OK(apply_sync_batch(store(), std::vector{event(1, kIngestConv, kPeer, id(101)), event(2, kIngestConv, kPeer, id(102)),
                                                    event(3, kIngestConv, kPeer, id(103))},
                               "c"));
    ASSERT_OK(decrypt(store(), {{id(101), "edit", to_bytes("{}")}, {id(102), "text", to_bytes("two")}}));
    EXPECT_EQ(summary(), id(103).to_string() + "|3|0|text|2|3");
    ASSERT_OK(decrypt(store(), {{id(103), "call_hangup", to_bytes("{}")}}));
    EXPECT_EQ(summary(), id(103).to_string() + "|3|1|call_hangup|1|3");
    ASSERT_OK(decrypt(store(), {{id(103), "text", to_bytes("fixed")}}));  // replaced copy: the difference counts
    EXPECT_EQ(summary(), id(103).to_string() + "|3|1|text|2|3");
    EXPECT_EQ(latest_preview(), plain_text("fixed"));

    ASSERT_OK(mark_conversation_read(store(), kIngestConv, id(103), 10));
    ASSERT_OK(decrypt(store(), {{id(102), "delete", to_bytes("{}")}}));  // already read: nothing to take back
    EXPECT_EQ(summary(), id(103).to_string() + "|3|1|text|0|3");
}

TEST_F(IngestTest, UndecryptedEventsInOrderAndGroupedByConversation) {
    const Uuid other_conv = id(1);
    ASSERT_OK(apply_sync_batch(store(), std::vector{event(3, kIngestConv, kPeer, id(103)), event(1, kIngestConv, kPeer, id(101)),
                                                    event(2, other_conv, kPeer, id(102)),
                                                    event(4, kIngestConv, kPeer, id(104), "message.olm.group.v1")},
                               "c"));
    ASSERT_OK(decrypt(store(), {{id(103), "text", to_bytes("x")}}));
    auto list = undecrypted_events_of_kind(store(), "message.olm.v1");
    ASSERT_OK(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].client_event_id, id(101));
    EXPECT_EQ((*list)[1].client_event_id, id(102));
    // Several kinds: those of the first kind named, then the next, each in sequence order.
    auto kinds = undecrypted_events_of_kinds(store(), {"message.olm.group.v1", "message.olm.v1"});
    ASSERT_OK(kinds);
    ASSERT_EQ(kinds->size(), 3u);
    EXPECT_EQ((*kinds)[0].client_event_id, id(104));
    EXPECT_EQ((*kinds)[1].client_event_id, id(101));
    EXPECT_EQ((*kinds)[2].client_event_id, id(102));
    auto groups = group_records_by_id(*list);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups.begin()->first, other_conv);  // byte order
    raw().exec("UPDATE cached_events SET sender_device_id = 'bad' WHERE server_sequence = 4");
    EXPECT_FALSE(undecrypted_events_of_kind(store(), "message.olm.group.v1"));
}

// A pass keeps one connection for its pages, the read-back and the save. Between its steps it
// must see what other connections committed, as a connection per call does; where the thread
// shares a connection, the steps take that one, and so do the operations between them.
class IngestScopeTest : public IngestTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IngestScopeTest, KeptConnectionSeesOtherWritersBetweenItsSteps) {
    std::unique_ptr<SharedConnection> shared;
    if (GetParam()) shared = std::move(share_connection(store()).value());
    auto scope = IngestScope::open(store());
    ASSERT_OK(scope);
    ASSERT_OK(scope->apply_sync_batch(std::vector{event(1, kIngestConv, kPeer, id(101)), event(2, kIngestConv, kPeer, id(102))}, "c",
                                      Durability::deferred));
    ASSERT_OK(apply_sync_batch(store(), std::vector{event(3, kIngestConv, kPeer, id(103))}, "c"));
    ASSERT_OK(decrypt(store(), {{id(101), "text", to_bytes("one")}}));
    auto pending = scope->undecrypted_events_of_kinds({"message.olm.v1"});
    ASSERT_OK(pending);
    ASSERT_EQ(pending->size(), 2u);
    EXPECT_EQ((*pending)[0].client_event_id, id(102));
    EXPECT_EQ((*pending)[1].client_event_id, id(103));

    // A snapshot replaced by another writer after it was loaded refuses the save.
    auto loaded = load_crypto_snapshot(store());
    ASSERT_OK(loaded);
    const std::vector<DecryptedMessage> three{{id(103), "text", to_bytes("three")}};
    ASSERT_OK(decrypt(store(), {{id(102), "text", to_bytes("two")}}));
    EXPECT_ERROR(scope->save_decryption_batch(three, SnapshotExpectation::from_loaded(*loaded), to_bytes("next"),
                                              Durability::synced),
                 kStaleSnapshotError);
    loaded = load_crypto_snapshot(store());
    ASSERT_OK(loaded);
    ASSERT_OK(scope->save_decryption_batch(three, SnapshotExpectation::from_loaded(*loaded), to_bytes("next"),
                                           Durability::synced));
    EXPECT_EQ(summary(), id(103).to_string() + "|3|1|text|3|3");
    EXPECT_TRUE(scope->undecrypted_events_of_kinds({"message.olm.v1"})->empty());
}
INSTANTIATE_TEST_SUITE_P(Connections, IngestScopeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Shared" : "OwnPerCall"; });

TEST_F(IngestTest, CursorLengthIsChecked) {
    EXPECT_ERROR(apply_sync_batch(store(), {}, ""), "v2 sync cursor has invalid length");
    EXPECT_ERROR(apply_sync_batch(store(), {}, std::string(1025, 'c')), "v2 sync cursor has invalid length");
    ASSERT_OK(apply_sync_batch(store(), {}, std::string(1024, 'c')));
}

// Our own message, acknowledged after its plaintext was queued, must not wait for a decryption
// that will never come.
TEST_F(IngestTest, AcknowledgedOwnMessageIsSummarisedAsDecrypted) {
    ASSERT_OK(put_outbox(store(), id(200), kIngestConv, 1700000000000, "text", "моё сообщение"));
    ASSERT_OK(mark_outbox_sent(store(), id(200), event(9, kIngestConv, kMe, id(200), "message.olm.v1")));
    EXPECT_EQ(summary(), id(200).to_string() + "|9|1|text|0|1");
    EXPECT_EQ(latest_preview(), plain_text("моё сообщение"));
    auto pending = undecrypted_events_of_kind(store(), "message.olm.v1");
    ASSERT_OK(pending);
    EXPECT_TRUE(pending->empty());
}

TEST_F(IngestTest, KnownNonCountingCopyIsNotCountedAtIngest) {
    TempDir other;
    auto bare = open_local_store(other.path() / "c.sqlite3");  // no account: our own edit would count
    ASSERT_OK(bare);
    ASSERT_OK(enqueue_pending_plaintext(*bare, id(300), kIngestConv, "edit", to_bytes(R"({"target":"x"})"), 5));
    ASSERT_OK(apply_sync_batch(*bare, std::vector{event(1, kIngestConv, kMe, id(300))}, "c"));
    EXPECT_EQ(RawDb(other.path() / "c.sqlite3").integer("SELECT unread_count FROM conversation_summary_projection"), 0);
}

TEST_F(IngestTest, EventWithAnUnstorableSequenceIsSkippedAndThePageStored) {
    std::vector<std::string> lines;
    set_store_log_sink([&](std::string_view line) { lines.emplace_back(line); });
    const std::uint64_t too_big = std::uint64_t{std::numeric_limits<std::int64_t>::max()} + 1;
    std::vector events{event(1, kIngestConv, kPeer, id(101)), event(too_big, kIngestConv, kPeer, id(102)),
                       event(2, kIngestConv, kPeer, id(103))};
    auto outcome = apply_sync_batch(store(), events, "c");
    set_store_log_sink(nullptr);
    ASSERT_OK(outcome);
    EXPECT_EQ(outcome->skipped_events, 1u);
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM cached_events"), 2);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(id(102).to_string()), std::string::npos);
    // Directly, such an event is refused rather than stored under a wrapped number.
    ASSERT_OK(put_outbox(store(), id(104), kIngestConv, 5));
    EXPECT_ERROR(mark_outbox_sent(store(), id(104), event(too_big, kIngestConv, kMe, id(104))),
                 "server sequence does not fit the store");
}

}  // namespace
}  // namespace quoralin::client_core::store::testing
