// Read marking, notification hand-out, local notes and the media staging folder.
#include <gtest/gtest.h>

#include <fstream>

#include "test_support.hpp"

namespace quoralin::client_core::store::testing {
namespace {

// Tests what a person has read and what gets announced, in a store with one account and one direct
// conversation. Events arrive through the sync path, are optionally decrypted, and then change the
// stored unread count, the read position and the notification cursor, which the tests compare with
// raw queries. The same fixture covers local notes, which live in the event table beside server
// messages. The staging folder test at the end needs no store and works on temporary folders
// alone.
class ReadStateTest : public StoreTest {
protected:
    // The account tells own messages from others' in the tests below, and the title given here is
    // the one the notification checks expect.
    void SetUp() override {
        ASSERT_OK(set_account(store(), kMe));
        ASSERT_OK(save_conversation(store(), Conversation{kConv, ConversationKind::direct, {}, records::UtcDateTime::from_unix_ms(1)}, "Анна",
                                    std::nullopt));
    }
    // With no kind the event stays undecrypted, and a test can decrypt it later. A failed
    // assertion in this helper ends the helper and not the calling test, which runs on.
    void deliver(std::uint64_t seq, const Uuid& item, const Uuid& sender, const std::string& kind = "",
                 const std::string& plaintext = "") {
        ASSERT_OK(apply_sync_batch(store(), std::vector{event(seq, kConv, sender, item)}, "c"));
        if (!kind.empty()) ASSERT_OK(decrypt(store(), {{item, kind, to_bytes(plaintext)}}));
    }
    // The query has no filter, so it relies on the fixture's single conversation.
    std::int64_t unread() { return raw().integer("SELECT unread_count FROM conversation_summary_projection"); }
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // reported here and an empty list returned for the caller's comparison to fail on.
    std::vector<NotificationEvent> take(std::size_t limit = 100) {
        auto e = take_notification_events(store(), kMe, limit);
        EXPECT_TRUE(e) << e.error().full();
        return e ? *e : std::vector<NotificationEvent>{};
    }
};

TEST_F(ReadStateTest, MarkingReadMovesForwardOnlyAndRecounts) {
    deliver(1, id(101), kPeer);
    deliver(2, id(102), kPeer, "call_offer", "{}");
    deliver(3, id(103), kPeer, "call_answer", "{}");
    deliver(4, id(104), kMe, "text", "mine");
    deliver(5, id(105), kPeer, "edit", "{}");
    deliver(6, id(106), kPeer);
    // The answer to a call (103), the person's own text (104) and the edit (105) add nothing.
    EXPECT_EQ(unread(), 3);  // 101 and 106 undecrypted, 102 a call offer
    auto moved = mark_conversation_read(store(), kConv, id(102), 77);
    ASSERT_OK(moved);
    EXPECT_TRUE(*moved);
    // Reading through 102 covers sequences 1 and 2. Of the four events after it, 106 alone counts.
    EXPECT_EQ(unread(), 1);
    EXPECT_EQ(raw().text("SELECT last_read_sequence || '|' || updated_at_ms FROM conversation_read_state"), "2|77");

    auto older = mark_conversation_read(store(), kConv, id(101), 88);
    ASSERT_OK(older);
    // 101 has sequence 1, behind the stored 2, so nothing changes, and the time 88 is not recorded
    // either.
    EXPECT_FALSE(*older);
    raw().exec("UPDATE conversation_summary_projection SET unread_count = 9");  // a drifted count is repaired
    auto repaired = mark_conversation_read(store(), kConv, id(101), 99);
    ASSERT_OK(repaired);
    // The same backward mark now returns true because the count went from 9 to 1. The result means
    // that something changed, not that the position moved, which is still 2 with time 77.
    EXPECT_TRUE(*repaired);
    EXPECT_EQ(unread(), 1);
    EXPECT_EQ(raw().text("SELECT last_read_sequence || '|' || updated_at_ms FROM conversation_read_state"), "2|77");

    auto unknown = mark_conversation_read(store(), kConv, id(999), 1);
    ASSERT_OK(unknown);
    // An item the store does not know is no error, just no change.
    EXPECT_FALSE(*unknown);
    ASSERT_OK(mark_conversation_read(store(), kConv, id(106), 100));
    EXPECT_EQ(unread(), 0);
}

// A message its sender deleted is nothing to read: the deletion takes it out of the count at
// once, and reading through the last message still shown leaves no unread message behind. A
// deletion by someone else, or one whose body names nothing, counts for nothing.
TEST_F(ReadStateTest, DeletedMessagesAreNotUnread) {
    const Uuid kOther = id(4);
    deliver(1, id(101), kPeer, "text", "shown");
    // Puts the read position at sequence 1, so the counts that follow start from zero.
    ASSERT_OK(mark_conversation_read(store(), kConv, id(101), 10));
    deliver(2, id(102), kPeer, "text", "to be deleted");
    deliver(3, id(103), kPeer, "text", "kept");
    EXPECT_EQ(unread(), 2);
    // The sender deletes their own message 102, so the count drops from 2 to 1, and the deletion
    // event does not add itself.
    deliver(4, id(104), kPeer, "delete", R"({"target":"00000000-0000-4000-8000-000000000102"})");
    EXPECT_EQ(unread(), 1);
    // This sender did not write 103, so the message stays counted.
    deliver(5, id(105), kOther, "delete", R"({"target":"00000000-0000-4000-8000-000000000103"})");
    deliver(6, id(106), kPeer, "delete", "not json");
    EXPECT_EQ(unread(), 1);
    ASSERT_OK(mark_conversation_read(store(), kConv, id(103), 20));
    // The position is now 3. Sequences 4 to 6 lie beyond it, but deletions are not unread
    // messages, so nothing remains.
    EXPECT_EQ(unread(), 0);

    // Sent and deleted while unread, the newest message shown being an older one.
    deliver(7, id(107), kPeer, "text", "gone soon");
    deliver(8, id(108), kPeer, "delete", R"({"target":"00000000-0000-4000-8000-000000000107"})");
    EXPECT_EQ(unread(), 0);
    raw().exec("UPDATE conversation_summary_projection SET unread_count = 1");  // as an older client left it
    auto cleared = mark_conversation_read(store(), kConv, id(103), 30);
    ASSERT_OK(cleared);
    // The read position already stands at 103; true comes from the count being corrected from 1 to
    // 0.
    EXPECT_TRUE(*cleared);
    EXPECT_EQ(unread(), 0);
}

TEST_F(ReadStateTest, NotificationsAreHandedOutOnceInOrder) {
    deliver(1, id(101), kPeer, "text", "one");
    deliver(2, id(102), kMe, "text", "mine");
    deliver(3, id(103), kPeer);  // not decrypted yet
    deliver(4, id(104), kPeer, "text", std::string("bad \xff byte"));
    // This message belongs to a second conversation whose row is deleted next, so once decrypted
    // it has no conversation to be announced under.
    ASSERT_OK(apply_sync_batch(store(), std::vector{event(5, id(60), kPeer, id(105))}, "c"));
    raw().exec("DELETE FROM local_conversations WHERE conversation_id = " + sq(id(60)));
    ASSERT_OK(decrypt(store(), {{id(105), "text", to_bytes("orphan")}}));

    // A limit of 0 still hands out one item, so a caller cannot stall by asking for none.
    EXPECT_EQ(take(0), (std::vector{NotificationEvent{given_title("Анна"), plain_text("one"), "text", id(101)}}));
    // One result despite the large limit: 102 is the person's own, 103 is not decrypted, 105 has
    // lost its conversation. The byte 0xFF is not valid UTF-8 and comes out as the replacement
    // character U+FFFD.
    EXPECT_EQ(take(500), (std::vector{NotificationEvent{given_title("Анна"), plain_text("bad \xEF\xBF\xBD byte"), "text", id(104)}}));
    // The cursor stops at 4, the last item handed out; the message without a conversation at 5 did
    // not move it.
    EXPECT_EQ(raw().text("SELECT value FROM client_metadata WHERE key = 'notification_event_order'"), "4");
    // Decrypted after the cursor passed it: announced then, once.
    ASSERT_OK(decrypt(store(), {{id(103), "text", to_bytes("late")}}));
    EXPECT_EQ(take(), (std::vector{NotificationEvent{given_title("Анна"), plain_text("late"), "text", id(103)}}));
    EXPECT_TRUE(take().empty());
    // The late item at 3 is announced without pulling the cursor back; otherwise 104 would be
    // handed out a second time.
    EXPECT_EQ(raw().text("SELECT value FROM client_metadata WHERE key = 'notification_event_order'"), "4");
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM notification_waiting"), 0);
}

TEST_F(ReadStateTest, CursorTextsAreReadLeniently) {
    deliver(1, id(101), kPeer, "text", "one");
    deliver(7, id(107), kPeer, "text", "seven");
    struct Case {
        const char* cursor;
        std::size_t handed_out;
    };
    // "+1" reads as 1, so only the message at 7 is new. With the other texts both messages come
    // out, as if nothing had been announced yet. Setting the cursor again in each round is what
    // makes the same messages available again.
    for (const auto& c : {Case{"+1", 1}, Case{"-1", 2}, Case{"1a", 2}, Case{"", 2}, Case{"99999999999999999999", 2}}) {
        ASSERT_OK(set_metadata(store(), "notification_event_order", c.cursor));
        EXPECT_EQ(take().size(), c.handed_out) << c.cursor;
    }
    // This is 2^63, which fits an unsigned 64-bit number but not a signed one, and it is an error.
    // The twenty-digit text in the loop fits neither and falls back to the start.
    ASSERT_OK(set_metadata(store(), "notification_event_order", "9223372036854775808"));
    EXPECT_FALSE(take_notification_events(store(), kMe, 10));
}

// A toast shows text: no JSON, no attachment key; edits, deletions and call control are not news.
TEST_F(ReadStateTest, NotificationsCarryDisplayTextAndSkipNonMessages) {
    const std::string attachment =
        R"({"version":1,"blob_id":"00000000-0000-4000-8000-000000000001","conversation_id":"00000000-0000-4000-8000-000000000050",)"
        R"("client_event_id":"00000000-0000-4000-8000-000000000101","file_name":"photo.jpg","mime":"image/jpeg",)"
        R"("plaintext_size":1,"ciphertext_size":17,"ciphertext_sha256":"ab","key":"c2VjcmV0a2V5","nonce":"bm9uY2U"})";
    // Long enough to show that the text is handed over whole; any shortening is left to whoever
    // displays it.
    const std::string long_text(300, 'x');
    deliver(1, id(101), kPeer, "attachment", attachment);
    deliver(2, id(102), kPeer, "edit", R"({"target":"00000000-0000-4000-8000-000000000101","text":"t"})");
    deliver(3, id(103), kPeer, "delete", R"({"target":"00000000-0000-4000-8000-000000000101"})");
    deliver(4, id(104), kPeer, "call_hangup", R"({"call_id":"c"})");
    deliver(5, id(105), kPeer, "call_offer", R"({"sdp":"v=0"})");
    deliver(6, id(106), kPeer, "reply", R"({"text":"ответ","target":"x"})");
    deliver(7, id(107), kPeer, "text", long_text);
    // Four of the seven come through. The attachment is reduced to its icon and file name, so its
    // key and nonce stay out; the call offer carries no text, so its session data stays out; the
    // reply gives just its text member.
    EXPECT_EQ(take(), (std::vector{NotificationEvent{given_title("Анна"), {Shown::file, "🖼 photo.jpg"}, "attachment", id(101)},
                                   NotificationEvent{given_title("Анна"), {Shown::call_offer, {}}, "call_offer", id(105)},
                                   NotificationEvent{given_title("Анна"), plain_text("ответ"), "reply", id(106)},
                                   NotificationEvent{given_title("Анна"), plain_text(long_text), "text", id(107)}}));
}

TEST_F(ReadStateTest, NotesGetTheLocalRangeAndBecomeTheLatest) {
    deliver(5, id(101), kPeer, "text", "server");
    EXPECT_ERROR(insert_local_event(store(), kConv, kMe, std::string(65, 'k'), to_bytes("x")),
                 "content kind must contain 1..=64 bytes");
    EXPECT_ERROR(insert_local_event(store(), kConv, kMe, "  ", to_bytes("x")), "content kind must contain 1..=64 bytes");
    EXPECT_ERROR(insert_local_event(store(), kConv, kMe, "text", Bytes(262145, 1)),
                 "plaintext must contain 1..=262144 bytes");
    // Kind and body sit exactly on their limits, one below the refused sizes above. The store
    // picks the item id and returns it.
    auto first = insert_local_event(store(), kConv, kMe, std::string(64, 'k'), Bytes(262144, 'n'));
    ASSERT_OK(first);
    auto second = insert_local_event(store(), kConv, kMe, "text", to_bytes("заметка"));
    ASSERT_OK(second);
    auto r = raw();
    // Local notes are numbered from 9000000000000000000, far above the server message at 5, so a
    // note sorts as the latest.
    EXPECT_EQ(r.text("SELECT server_sequence FROM cached_events WHERE client_event_id = " + sq(*first)),
              "9000000000000000000");
    // The next note takes the next number. Its text is stored as it is in the ciphertext column,
    // and the event kind marks it as a local note.
    EXPECT_EQ(r.text("SELECT server_sequence || '|' || event_kind || '|' || CAST(ciphertext AS TEXT) "
                     "FROM cached_events WHERE client_event_id = " + sq(*second)),
              "9000000000000000001|saved.local.v1|заметка");
    auto list = list_conversation_summaries_max(store());
    ASSERT_OK(list);
    EXPECT_EQ(list->front().preview, plain_text("заметка"));
    EXPECT_EQ(list->front().unread_count, 1u);  // only the server message
    // Moves the last note to 2^63 - 1, the largest value an SQLite integer holds, so there is no
    // next number to give out.
    r.exec("UPDATE cached_events SET server_sequence = 9223372036854775807 WHERE client_event_id = " + sq(*second));
    EXPECT_ERROR(insert_local_event(store(), kConv, kMe, "text", to_bytes("x")), "local event sequence range is exhausted");
}

TEST(StagingFolderTest, CreatedBesideTheDatabase) {
    TempDir dir;
    auto made = outbox_media_dir(dir.path() / "client.sqlite3");
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, dir.path() / "outbox-media");
    EXPECT_TRUE(std::filesystem::is_directory(*made));
    // Calling again with the folder in place succeeds and gives the same path.
    EXPECT_EQ(*outbox_media_dir(dir.path() / "client.sqlite3"), *made);
    // A bare file name has no parent part, which is reported instead of falling back to the
    // working directory.
    EXPECT_EQ(outbox_media_dir("client.sqlite3").error().problem, MediaDirFailure::Problem::no_parent_folder);

    TempDir blocked;
    std::ofstream(blocked.path() / "outbox-media") << "file in the way";
    auto refused = outbox_media_dir(blocked.path() / "client.sqlite3");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().problem, MediaDirFailure::Problem::not_created);
    // The expected text is built from the standard error code, so the check follows the platform's
    // own wording.
    EXPECT_EQ(refused.error().reason, std::make_error_code(std::errc::not_a_directory).message());
}

}  // namespace
}  // namespace quoralin::client_core::store::testing
