// Reading the newest page again from the one held: after every kind of change the refreshed page
// is the page a whole read gives, and only changes the held rows cannot follow read it whole.
#include <gtest/gtest.h>

#include <functional>

#include "quoralin/store/messages.hpp"
#include "quoralin/store/read_scope.hpp"
#include "test_support.hpp"

namespace quoralin::client_core::store::testing {
namespace {

// Base time in milliseconds, on a whole second; event n is dated n seconds after it.
constexpr std::int64_t kSecond = 1'700'000'000'000;

class PageRefreshTest : public StoreTest {
protected:
    void SetUp() override { ASSERT_OK(set_account(store(), kMe)); }

    // Two separate writes, the ciphertext and then its plaintext. Tests that need the state
    // between them call store_event alone and decrypt later.
    void deliver(std::uint64_t seq, const Uuid& item, const Uuid& sender, const std::string& kind, const std::string& text) {
        store_event(seq, item, sender);
        ASSERT_OK(decrypt(store(), {{item, kind, to_bytes(text)}}));
    }
    // The envelope kind is the same for every event; whether it is a text, an edit or a deletion
    // becomes known with the plaintext.
    void store_event(std::uint64_t seq, const Uuid& item, const Uuid& sender) {
        ASSERT_OK(apply_sync_batch(store(), std::vector{event(seq, kConv, sender, item, "message.olm.v1", "c",
                                                              kSecond + static_cast<std::int64_t>(seq) * 1000)},
                                   "c"));
    }
    // The text goes into the JSON unescaped, so it must not contain quotes or backslashes.
    static std::string edit_of(const Uuid& target, const std::string& text) {
        return R"({"target":")" + target.to_string() + R"(","text":")" + text + R"("})";
    }
    static std::string delete_of(const Uuid& target) { return R"({"target":")" + target.to_string() + R"("})"; }

    // Refreshes the held page and checks it against a whole read; answers whether it was whole.
    bool refresh_matches_whole_read(std::size_t limit, const Uuid& device = kMe) {
        auto scope = ReadScope::open(store());
        EXPECT_TRUE(scope);
        // The held rows and the window go in together, as the last refresh left them. A caller
        // that changed one without the other would describe a page it does not hold.
        auto refreshed = scope->refresh_message_page(kConv, device, limit, held_, window_);
        EXPECT_TRUE(refreshed) << refreshed.error().full();
        if (!refreshed) return true;
        auto whole = load_message_page(store(), kConv, device, limit);
        EXPECT_TRUE(whole);
        // The main check: however little was read, the page must equal one built from nothing, so
        // a wrong shortcut fails here even when the flag is as expected.
        EXPECT_EQ(refreshed->page, *whole);
        // A successful refresh takes the held rows. This has to be checked before the new page is
        // put in their place.
        EXPECT_TRUE(held_.empty());
        held_ = std::move(refreshed->page);
        return refreshed->whole;
    }

    std::vector<LocalMessage> held_;
    // Carried from call to call and not reset by the tests, so the refresh itself has to notice
    // when the limit or the device is a different one.
    MessagePageWindow window_;
};

TEST_F(PageRefreshTest, EachChangeReadsOnlyWhatChangedAndGivesTheWholePage) {
    // Small enough that a few deliveries push the oldest rows out of the page.
    constexpr std::size_t kLimit = 5;
    deliver(1, id(101), kPeer, "text", "one");
    deliver(2, id(102), kMe, "text", "two");
    EXPECT_TRUE(refresh_matches_whole_read(kLimit));  // nothing held yet
    EXPECT_FALSE(refresh_matches_whole_read(kLimit));  // nothing changed

    struct Step {
        const char* what;
        std::function<void()> change;
        // The expected answer: true if the refresh had to read the whole page, false if it could
        // build on the held rows.
        bool whole;
    };
    // The steps build on each other: each one starts from the store and the held page the earlier
    // ones left, and names their ids. Moving or removing one changes what the later ones test.
    const std::vector<Step> steps{
        {"a new message", [&] { deliver(3, id(103), kPeer, "text", "three"); }, false},
        {"the window moves past the limit",
         [&] {
             // Four messages before a single refresh: seven exist then, and with a limit of 5 the
             // page must drop 1 and 2 and show 3 to 7.
             for (int s = 4; s <= 7; ++s) deliver(s, id(100 + s), kPeer, "text", "m" + std::to_string(s));
         },
         false},
        {"an edit of a held row", [&] { deliver(8, id(108), kPeer, "edit", edit_of(id(106), "edited")); }, false},
        {"an edit from another sender changes nothing", [&] { deliver(9, id(109), kMe, "edit", edit_of(id(107), "no")); }, false},
        {"a deletion of a held row", [&] { deliver(10, id(110), kPeer, "delete", delete_of(id(107))); }, false},
        {"an event not decrypted yet", [&] { store_event(11, id(111), kPeer); }, false},
        {"its plaintext written later", [&] { ASSERT_OK(decrypt(store(), {{id(111), "text", to_bytes("late")}})); }, false},
        {"an edit first stored as ciphertext", [&] { store_event(12, id(112), kPeer); }, false},
        {"then decrypted", [&] { ASSERT_OK(decrypt(store(), {{id(112), "edit", to_bytes(edit_of(id(111), "late v2"))}})); }, false},
        {"a plaintext rewritten for a held row",
         [&] { ASSERT_OK(decrypt(store(), {{id(111), "text", to_bytes("rewritten")}})); },
         false},
        {"an own message queued", [&] { ASSERT_OK(put_outbox(store(), id(200), kConv, kSecond + 20000, "text", "queued")); }, false},
        {"a pending plaintext", [&] {
             // Goes into the queue of plaintexts not yet encrypted, a different table from the
             // outbox used in the step before, so both sources of unsent rows are covered.
             ASSERT_OK(enqueue_pending_plaintext(store(), id(201), kConv, "text", to_bytes("typed"), kSecond + 21000));
         }, false},
        {"the queued message delivered", [&] { deliver(13, id(200), kMe, "text", "queued"); }, false},
        {"an unsent edit of a held row", [&] {
             // The edit targets message 200, delivered one step earlier. Its arrival can still be
             // followed from the held rows; it is the next refresh, with the edit waiting, that
             // reads everything.
             ASSERT_OK(enqueue_pending_plaintext(store(), id(202), kConv, "edit", to_bytes(edit_of(id(200), "queued v2")),
                                                 kSecond + 22000));
         }, false},
        {"while an unsent edit waits the page is read whole", [&] { deliver(14, id(114), kPeer, "text", "after"); }, true},
        {"and once more after it was delivered", [&] {
             // The waiting copy is removed by hand before the same id arrives as event 15, so the
             // edit is not present both as unsent and as delivered.
             raw().exec("DELETE FROM pending_plaintext_messages WHERE client_event_id = '" + id(202).to_string() + "'");
             deliver(15, id(202), kMe, "edit", edit_of(id(200), "queued v2"));
         }, true},
        {"a gap in the sequences", [&] { deliver(20, id(120), kPeer, "text", "twenty"); }, false},
        {"an event that joins below the newest", [&] { deliver(17, id(117), kPeer, "text", "late seventeen"); }, true},
        {"the next message after it", [&] { deliver(21, id(121), kPeer, "text", "next"); }, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // The helper compares the pages; this compares how they were read. An unneeded whole read
        // would give the right page and still fail here.
        EXPECT_EQ(refresh_matches_whole_read(kLimit), step.whole);
    }
    // Another limit, device or conversation is another page.
    EXPECT_TRUE(refresh_matches_whole_read(kLimit + 1));
    // The limit is the same as in the call before, so the device alone forces the whole read. The
    // repeat below shows that the window then stands for the new device.
    EXPECT_TRUE(refresh_matches_whole_read(kLimit + 1, kPeer));
    EXPECT_FALSE(refresh_matches_whole_read(kLimit + 1, kPeer));
}

// More new rows than the limit, a page that is not full, rows without a time: each still gives
// the whole read's page.
TEST_F(PageRefreshTest, LargeJumpsShortPagesAndUntimedRowsGiveTheWholePage) {
    deliver(1, id(101), kPeer, "text", "one");
    EXPECT_TRUE(refresh_matches_whole_read(3));
    for (int s = 2; s <= 6; ++s) deliver(s, id(100 + s), kPeer, "text", "m" + std::to_string(s));
    // Messages 4 to 6 fill the page of 3, and the held one was message 1, so no held row is left
    // to build on.
    EXPECT_TRUE(refresh_matches_whole_read(3));  // the whole window is new
    deliver(7, id(107), kPeer, "text", "seven");
    // Changed by raw SQL after delivery, so the row keeps its place by sequence but its date can
    // no longer be parsed.
    raw().exec("UPDATE cached_events SET created_at = 'garbage' WHERE server_sequence = 7");
    EXPECT_TRUE(refresh_matches_whole_read(3));
    deliver(8, id(108), kPeer, "text", "eight");
    EXPECT_TRUE(refresh_matches_whole_read(3));  // an untimed row takes its time from the rows around it
    // 22:13:27 is the base time plus 7 seconds, the date that message 7 was delivered with.
    raw().exec("UPDATE cached_events SET created_at = '2023-11-14T22:13:27Z' WHERE server_sequence = 7");
    // The date is good again, but the held page was made while it was not, so one more whole read
    // is needed before the next refresh can be partial.
    EXPECT_TRUE(refresh_matches_whole_read(3));
    EXPECT_FALSE(refresh_matches_whole_read(3));

    // A conversation shorter than the page: every row stays until the limit is reached.
    auto scope = ReadScope::open(store());
    ASSERT_TRUE(scope);
    // The limit goes from 3 to 50, so this is another page and is read whole.
    EXPECT_TRUE(refresh_matches_whole_read(50));
    deliver(9, id(109), kPeer, "text", "nine");
    EXPECT_FALSE(refresh_matches_whole_read(50));
    // Messages 1 to 9 are all there: the partial refresh added one row and dropped none, as 9 is
    // below 50.
    EXPECT_EQ(held_.size(), 9u);
}

// A failed read leaves the held rows as they were.
TEST_F(PageRefreshTest, AFailedReadKeepsTheHeldRows) {
    deliver(1, id(101), kPeer, "text", "one");
    EXPECT_TRUE(refresh_matches_whole_read(5));
    // A copy is needed because the refresh works on held_ itself and empties it when it succeeds.
    const auto before = held_;
    deliver(2, id(102), kPeer, "text", "two");
    // The page also shows unsent plaintexts, so without this table the read fails. Message 2 is
    // new by then, so the refresh has real work to do.
    raw().exec("DROP TABLE pending_plaintext_messages");
    auto scope = ReadScope::open(store());
    ASSERT_TRUE(scope);
    // Called directly because the helper treats a failed refresh as a test failure.
    auto refreshed = scope->refresh_message_page(kConv, kMe, 5, held_, window_);
    EXPECT_FALSE(refreshed);
    // The rows are taken on success alone, so a caller can go on showing the old page after an
    // error.
    EXPECT_EQ(held_, before);
}

}  // namespace
}  // namespace quoralin::client_core::store::testing
