// The queue rules, shown on the outbox: claims, leases, backoff, deferral, retry, settlement.
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quoralin::client_core::store::testing {
namespace {

// Base time in milliseconds. The calls take the time as an argument, so tests move the clock by
// adding offsets instead of sleeping.
constexpr std::int64_t kOutboxNow = 1'000'000;

class OutboxTest : public StoreTest {
protected:
    // This is a real claim, not a peek: the items returned are leased from now on, so a second
    // call at the same time gives different ones.
    std::vector<Uuid> claim_ids(std::int64_t now, std::size_t limit = 32) {
        auto claims = claim_outbox_batch(store(), now, limit);
        EXPECT_TRUE(claims) << claims.error().full();
        std::vector<Uuid> ids;
        for (const auto& c : *claims) ids.push_back(c.client_event_id);
        return ids;
    }
    OutboxItemStatus status(const Uuid& item) {
        auto s = outbox_item_status(store(), item);
        EXPECT_TRUE(s && *s);
        return **s;
    }
    // Reads the due time straight from the table, so a test can jump to the exact millisecond at
    // which the item may be claimed again.
    std::int64_t next_attempt(const Uuid& item) {
        return raw().integer("SELECT next_attempt_at_ms FROM outbox WHERE client_event_id = " + sq(item));
    }
};

TEST_F(OutboxTest, ClaimClampsItsLimitAndOrdersByCreationThenId) {
    // A conversation gives out one item at a time, so the 70 items go into 70 conversations. In a
    // single one, the second claim below would return nothing.
    for (int i = 0; i < 70; ++i) ASSERT_OK(put_outbox(store(), id(100 + i), id(1000 + i), kOutboxNow));
    // A limit of 0 is raised to 1, which leaves 69 items due.
    EXPECT_EQ(claim_ids(kOutboxNow, 0).size(), 1u);
    // 1000 is lowered to 64. With 69 items still due, it is the cap that bounds the result and not
    // a shortage of rows.
    EXPECT_EQ(claim_ids(kOutboxNow, 1000).size(), 64u);

    // Same creation time in different conversations: ascending id text.
    TempDir other;
    // A second file, because the first store still has 5 unclaimed items (70 - 1 - 64) that would
    // mix into the order.
    auto s = open_local_store(other.path() / "c.sqlite3");
    ASSERT_OK(s);
    // Inserted as 3, 1, 2 so that insertion order cannot pass for id order. Separate conversations
    // keep the three creation times equal.
    for (int n : {3, 1, 2}) ASSERT_OK(put_outbox(*s, id(n), id(50 + n), kOutboxNow));
    auto claims = claim_outbox_batch(*s, kOutboxNow, 10);
    ASSERT_OK(claims);
    ASSERT_EQ(claims->size(), 3u);
    EXPECT_EQ((*claims)[0].client_event_id, id(1));
    EXPECT_EQ((*claims)[2].client_event_id, id(3));
    EXPECT_EQ((*claims)[0].lease_until_ms, kOutboxNow + 30000);
}

TEST_F(OutboxTest, DueTimeAndCreationOrderWithinAConversation) {
    ASSERT_OK(put_outbox(store(), id(1), id(9), kOutboxNow));
    ASSERT_OK(put_outbox(store(), id(2), id(9), kOutboxNow));  // same millisecond: one later
    EXPECT_EQ(raw().integer("SELECT created_at_ms FROM outbox WHERE client_event_id = " + sq(id(2))), kOutboxNow + 1);
    // The limit is 32, yet one item comes back: the second was moved to 1'000'001 and is behind
    // the first in the same conversation.
    EXPECT_EQ(claim_ids(kOutboxNow), std::vector<Uuid>{id(1)});
    EXPECT_TRUE(claim_ids(kOutboxNow + 1).empty());  // the first is still in flight and goes first
    // Settling the first item is what unblocks the conversation; the same claim time that gave
    // nothing above now gives the second.
    ASSERT_OK(mark_outbox_sent(store(), id(1), event(1, id(9), id(5), id(1))));
    EXPECT_EQ(claim_ids(kOutboxNow + 1), std::vector<Uuid>{id(2)});
    // The clock going back still keeps the order.
    ASSERT_OK(put_outbox(store(), id(3), id(9), kOutboxNow - 5000));
    // The clock says 995'000, but the newest row of the conversation is at 1'000'001, so the new
    // one is stored at 1'000'002.
    EXPECT_EQ(raw().integer("SELECT created_at_ms FROM outbox WHERE client_event_id = " + sq(id(3))), kOutboxNow + 2);
}

TEST_F(OutboxTest, ExpiredLeaseReturnsTheItemWithItsAttempts) {
    ASSERT_OK(put_outbox(store(), id(1), id(9), kOutboxNow));
    auto first = claim_outbox_batch(store(), kOutboxNow, 1);
    ASSERT_OK(first);
    ASSERT_EQ(first->size(), 1u);
    // The first failure sets the count to 1 and the next attempt 500 ms later, which is the time
    // of the claim below.
    ASSERT_OK(record_outbox_failure(store(), (*first)[0].lease(), kOutboxNow, "boom"));
    auto again = claim_outbox_batch(store(), kOutboxNow + 500, 1);
    ASSERT_OK(again);
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ((*again)[0].attempt_count, 1u);
    EXPECT_EQ(status(id(1)).last_error, std::nullopt);  // cleared by the claim
    // The second lease began at +500 and ends at +30500, so at +30499 the item is still held.
    EXPECT_TRUE(claim_ids(kOutboxNow + 500 + 29999).empty());
    auto reclaimed = claim_outbox_batch(store(), kOutboxNow + 500 + 30000, 1);  // lease ends exactly now
    ASSERT_OK(reclaimed);
    ASSERT_EQ(reclaimed->size(), 1u);
    // Running out of a lease is not a failure: the count stays at the 1 recorded earlier.
    EXPECT_EQ((*reclaimed)[0].attempt_count, 1u);
}

TEST_F(OutboxTest, BackoffDoublesToSixtySecondsAndTenAttemptsRetireTheItem) {
    ASSERT_OK(put_outbox(store(), id(1), id(9), kOutboxNow));
    // The wait is 500 ms doubled per earlier failure: the seventh gives 500 * 64 = 32000, and the
    // eighth would give 64000 but is cut to 60000.
    const std::int64_t expected[] = {500, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
    std::int64_t now = kOutboxNow;
    for (int attempt = 0; attempt < 10; ++attempt) {
        // A failure is recorded against a lease, so every round has to claim again first. Claiming
        // at exactly the due time also shows that the bound is inclusive.
        auto claims = claim_outbox_batch(store(), now, 1);
        ASSERT_OK(claims);
        ASSERT_EQ(claims->size(), 1u) << attempt;
        auto applied = record_outbox_failure(store(), (*claims)[0].lease(), now, "fail");
        ASSERT_OK(applied);
        EXPECT_TRUE(*applied);
        EXPECT_EQ(next_attempt(id(1)) - now, expected[attempt]) << attempt;
        now = next_attempt(id(1));
    }
    EXPECT_EQ(status(id(1)).attempt_count, 10u);
    // A retired item has no state of its own. It stays pending, and its count of 10 is what keeps
    // it out of claims and out of the pending count.
    EXPECT_EQ(status(id(1)).state, QueueState::pending);
    EXPECT_TRUE(claim_ids(now + 1'000'000).empty());
    auto count = pending_send_count(store());
    ASSERT_OK(count);
    EXPECT_EQ(*count, 0u);

    // The due time has already been reached at this point, so the attempt count alone holds the
    // item back; the retry sets it to 0 and the item can be claimed at once.
    auto retried = retry_failed_item(store(), id(1), now);
    ASSERT_OK(retried);
    EXPECT_TRUE(*retried);
    EXPECT_EQ(status(id(1)).attempt_count, 0u);
    EXPECT_EQ(claim_ids(now), std::vector<Uuid>{id(1)});
}

TEST_F(OutboxTest, DeferralKeepsAttemptsAndWaitsFiveSeconds) {
    ASSERT_OK(put_outbox(store(), id(1), id(9), kOutboxNow));
    std::int64_t now = kOutboxNow;
    // Three failures first, so that a kept count of 3 can be told from a reset one and from a
    // fourth failure.
    for (int i = 0; i < 3; ++i) {
        auto c = claim_outbox_batch(store(), now, 1);
        ASSERT_OK(c);
        ASSERT_OK(record_outbox_failure(store(), (*c)[0].lease(), now, "x"));
        now = next_attempt(id(1));
    }
    auto c = claim_outbox_batch(store(), now, 1);
    ASSERT_OK(c);
    ASSERT_OK(defer_outbox_item(store(), (*c)[0].lease(), now, "network timeout"));
    EXPECT_EQ(status(id(1)).attempt_count, 3u);
    EXPECT_EQ(status(id(1)).last_error, std::optional<std::string>("network timeout"));
    // A fourth failure would have waited 4000 ms; a deferral waits 5000 whatever the count is.
    EXPECT_EQ(next_attempt(id(1)), now + 5000);
    // The table is passed by name, and a table that is not a queue is refused with an error even
    // though it exists.
    EXPECT_ERROR(defer_queue_item(store(), "cached_events", (*c)[0].lease(), now, "x"), "unsupported durable queue table");
    // For a valid queue an unknown id is no error: the call succeeds and answers false.
    auto missing = defer_queue_item(store(), "outbox", QueueLease{id(77), 1}, now, "x");
    ASSERT_OK(missing);
    EXPECT_FALSE(*missing);
    // Unlike the deferral above, this checks the result itself, so recording a failure for an
    // unknown id is an error.
    EXPECT_FALSE(record_outbox_failure(store(), QueueLease{id(77), 1}, now, "x"));  // unknown id: no row
}

TEST_F(OutboxTest, ErrorTextsAreCleanedBeforeTheyAreStored) {
    // Line breaks are replaced one for one, so "\r\n" becomes two spaces.
    EXPECT_EQ(sanitize_error_text("a\r\nb"), "a  b");
    std::string cyr;
    for (int i = 0; i < 200; ++i) cyr += "ы";
    // The limit counts bytes, not letters: each letter takes two bytes in UTF-8, so 400 bytes are
    // cut to 320, which is 160 letters.
    EXPECT_EQ(sanitize_error_text(cyr).size(), 320u);
    // Tabs and outer spaces stay; the text is not trimmed.
    EXPECT_EQ(sanitize_error_text("\ttab kept "), "\ttab kept ");
}

// A worker whose lease ran out settles late: its failure must not undo the later worker's send.
TEST_F(OutboxTest, LateSettlementOfAReclaimedItemChangesNothing) {
    ASSERT_OK(put_outbox(store(), id(1), id(9), kOutboxNow));
    auto a = claim_outbox_batch(store(), kOutboxNow, 1);
    ASSERT_OK(a);
    auto b = claim_outbox_batch(store(), kOutboxNow + kLeaseMs, 1);  // A's lease expired; B takes it
    ASSERT_OK(b);
    ASSERT_EQ(b->size(), 1u);
    // Sending is settled by the item's id and the server's event, without a lease.
    ASSERT_OK(mark_outbox_sent(store(), id(1), event(42, id(9), id(5), id(1), "m.olm.v2.outbox")));

    // A presents the lease from its own claim. A stale lease is not an error: the call succeeds
    // and answers false, so a late worker can tell that nothing was applied.
    auto late_failure = record_outbox_failure(store(), (*a)[0].lease(), kOutboxNow + 40000, "timeout after all");
    ASSERT_OK(late_failure);
    EXPECT_FALSE(*late_failure);
    auto late_deferral = defer_outbox_item(store(), (*a)[0].lease(), kOutboxNow + 40000, "offline");
    ASSERT_OK(late_deferral);
    EXPECT_FALSE(*late_deferral);
    auto s = status(id(1));
    EXPECT_EQ(s.state, QueueState::sent);
    EXPECT_EQ(s.server_sequence, std::optional<std::int64_t>(42));
    EXPECT_EQ(s.last_error, std::nullopt);

    // The same holds while the item is in flight under B's lease: A's settlement is void.
    ASSERT_OK(put_outbox(store(), id(2), id(9), kOutboxNow));
    auto a2 = claim_outbox_batch(store(), kOutboxNow + 100000, 1);
    ASSERT_OK(a2);
    // B takes the item over again but does not settle it. The state is in_flight for both workers,
    // so A's failure has to be told apart by its lease.
    auto b2 = claim_outbox_batch(store(), kOutboxNow + 100000 + kLeaseMs, 1);
    ASSERT_OK(b2);
    auto void_failure = record_outbox_failure(store(), (*a2)[0].lease(), kOutboxNow + 140000, "late");
    ASSERT_OK(void_failure);
    EXPECT_FALSE(*void_failure);
    EXPECT_EQ(status(id(2)).state, QueueState::in_flight);
    // The void failure must not use up one of the ten attempts either.
    EXPECT_EQ(status(id(2)).attempt_count, 0u);
}

TEST_F(OutboxTest, EnqueueChecksInOrderAndKeepsAnExistingRow) {
    const auto none = SnapshotExpectation::none();
    // Each oversized value is one past its limit: 262145 bytes against 262144 here, and 97 against
    // 96 for the kind below.
    const Bytes one{1}, big(262145, 1);
    const std::string long_kind(97, 'k');
    // Kind and ciphertext are both wrong here; the message names the kind, which shows it is
    // checked first.
    EXPECT_ERROR(enqueue_outbox_event(store(), id(1), id(9), long_kind, big, "text", one, none, one, kOutboxNow),
                 "event kind must contain 1..=96 bytes");
    // A kind made of blanks counts as empty although it is three bytes long.
    EXPECT_ERROR(enqueue_outbox_event(store(), id(1), id(9), "   ", one, "text", one, none, one, kOutboxNow),
                 "event kind must contain 1..=96 bytes");
    // The empty content kind is wrong too, but the ciphertext is checked before it.
    EXPECT_ERROR(enqueue_outbox_event(store(), id(1), id(9), "k", big, "", one, none, one, kOutboxNow),
                 "ciphertext must contain 1..=262144 bytes");
    EXPECT_ERROR(enqueue_outbox_event(store(), id(1), id(9), "k", one, " ", one, none, one, kOutboxNow),
                 "content kind must contain 1..=64 bytes");
    EXPECT_ERROR(enqueue_outbox_event(store(), id(1), id(9), "k", one, "text", Bytes{}, none, one, kOutboxNow),
                 "plaintext must contain 1..=262144 bytes");
    EXPECT_ERROR(enqueue_outbox_event(store(), id(1), id(9), "k", one, "text", one, none, Bytes{}, kOutboxNow),
                 "encrypted crypto snapshot cannot be empty");
    // Exactly 262144 bytes are accepted. This call also leaves 7 as the snapshot that the next one
    // names as expected.
    ASSERT_OK(enqueue_outbox_event(store(), id(1), id(9), "k", Bytes(262144, 2), "text", one, none, Bytes{7}, kOutboxNow));
    ASSERT_OK(enqueue_outbox_event(store(), id(1), id(9), "other", Bytes{3}, "text", to_bytes("new"),
                                   SnapshotExpectation::of(Bytes{7}), Bytes{8}, kOutboxNow + 9));
    auto r = raw();
    // The second call used the same id: the outbox row keeps its first kind and ciphertext, while
    // the plaintext and the snapshot below take the new values.
    EXPECT_EQ(r.text("SELECT event_kind || '|' || length(ciphertext) FROM outbox"), "k|262144");
    EXPECT_EQ(r.text("SELECT CAST(plaintext AS TEXT) FROM decrypted_messages"), "new");
    EXPECT_EQ(r.text("SELECT hex(encrypted_snapshot) FROM crypto_state"), "08");
}

TEST_F(OutboxTest, MarkSentStoresTheEventOrNothing) {
    EXPECT_ERROR(mark_outbox_sent(store(), id(1), event(5, id(9), id(5), id(1))), "outbox item does not exist");
    // The refused call must not leave its event behind: storing the event and settling the item
    // succeed or fail together.
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM cached_events"), 0);
    ASSERT_OK(put_outbox(store(), id(1), id(9), kOutboxNow));
    ASSERT_OK(mark_outbox_sent(store(), id(1), event(5, id(9), id(5), id(1))));
    ASSERT_OK(mark_outbox_sent(store(), id(1), event(5, id(9), id(5), id(1))));  // again: fine
    EXPECT_EQ(status(id(1)).state, QueueState::sent);
    auto retried = retry_failed_item(store(), id(1), kOutboxNow);
    ASSERT_OK(retried);
    // A sent item is not put back in the queue; the answer is false, not an error.
    EXPECT_FALSE(*retried);
    auto count = pending_send_count(store());
    ASSERT_OK(count);
    EXPECT_EQ(*count, 0u);
    auto unknown = outbox_item_status(store(), id(2));
    ASSERT_OK(unknown);
    // An unknown id is a successful read with an empty value.
    EXPECT_FALSE(*unknown);
}

TEST_F(OutboxTest, PendingSendCountSpansTheQueuesAndCountsInFlight) {
    ASSERT_OK(put_outbox(store(), id(1), id(9), kOutboxNow));
    ASSERT_OK(put_outbox(store(), id(2), id(9), kOutboxNow));
    ASSERT_OK(enqueue_pending_plaintext(store(), id(3), id(9), "text", to_bytes("p"), kOutboxNow));
    ASSERT_OK(claim_outbox_batch(store(), kOutboxNow, 1));
    auto count = pending_send_count(store());
    ASSERT_OK(count);
    // One item in flight, one pending behind it in the same conversation, and one plaintext
    // waiting in the other queue.
    EXPECT_EQ(*count, 3u);
    auto fewer = retry_failed_item(store(), id(1), kOutboxNow);
    ASSERT_OK(fewer);
    // Item 1 is the one just claimed, as the older of the two, and an item in flight is not
    // retried.
    EXPECT_FALSE(*fewer);
}

}  // namespace
}  // namespace quoralin::client_core::store::testing
