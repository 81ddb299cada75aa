// Typed order across the pending plaintexts and the outbox: what an older item of the same
// conversation holds back, what it does not, giving a run back, and taking back a dead process's claims.
#include <gtest/gtest.h>

#include <fstream>

#include "test_support.hpp"

namespace quoralin::client_core::store::testing {
namespace {

constexpr std::int64_t kOrderNow = 5'000'000;
const Uuid kChat = id(9), kOther = id(8);
const Uuid kOlder = id(1), kNewer = id(2), kElsewhere = id(3);

class TypedOrderTest : public StoreTest {
protected:
    std::vector<Uuid> outbox_claims(std::int64_t now) {
        auto claims = claim_outbox_batch(store(), now, 32);
        EXPECT_TRUE(claims) << claims.error().full();
        std::vector<Uuid> ids;
        if (claims)
            for (const auto& c : *claims) ids.push_back(c.client_event_id);
        return ids;
    }
    std::vector<Uuid> plaintext_claims(std::int64_t now) {
        auto claims = claim_pending_plaintexts(store(), now, 32);
        EXPECT_TRUE(claims) << claims.error().full();
        std::vector<Uuid> ids;
        if (claims)
            for (const auto& c : *claims) ids.push_back(c.client_event_id);
        return ids;
    }
    void staged_upload(const Uuid& item, const Uuid& chat, std::int64_t now) {
        const auto file = dir_.path() / "staged.bin";
        std::ofstream(file) << "bytes";
        ASSERT_OK(enqueue_pending_upload(store(), item, chat, "attachment", file, "a.bin", "application/octet-stream",
                                         std::nullopt, to_bytes("preview"), now));
    }
    std::string row(const char* table, const Uuid& item) {
        return raw()
            .text(std::string("SELECT state || '|' || attempt_count || '|' || COALESCE(lease_until_ms, '-') || '|' || "
                              "next_attempt_at_ms || '|' || COALESCE(last_error, '-') FROM ") +
                  table + " WHERE client_event_id = " + sq(item))
            .value_or("none");
    }
};

// One older item of the chat in some state, then a newer outbox item of the same chat, then a due
// item of another chat. Which of them does one claim take?
struct Holding {
    const char* name;
    const char* older_table;  // where the older item waits
    const char* older_state;  // SQL assignments for it; empty: as queued
    bool newer_claimed;
};

const Holding kHoldings[] = {
    {"older outbox row due too: both go, oldest first", "outbox", "", true},
    {"older outbox row leased by another claimer", "outbox", "state = 'in_flight', lease_until_ms = 5030000", false},
    {"older outbox row deferred, not due yet", "outbox", "next_attempt_at_ms = 5005000, attempt_count = 2", false},
    {"older outbox row with its attempts spent", "outbox", "attempt_count = 10", true},
    {"older outbox row already sent", "outbox", "state = 'sent', server_sequence = 7", true},
    {"older plaintext not encrypted yet", "pending_plaintext_messages", "", false},
    {"older plaintext leased for encryption", "pending_plaintext_messages",
     "state = 'in_flight', lease_until_ms = 5030000", false},
    {"older plaintext with its attempts spent", "pending_plaintext_messages", "attempt_count = 12", true},
    {"older file still uploading", "pending_upload_messages", "", true},
    {"older file upload leased", "pending_upload_messages", "state = 'in_flight', lease_until_ms = 5030000", true},
};

TEST_F(TypedOrderTest, AnOlderWaitingItemHoldsBackOnlyItsOwnConversation) {
    for (const auto& h : kHoldings) {
        SCOPED_TRACE(h.name);
        TempDir dir;
        auto s = open_local_store(dir.path() / "c.sqlite3");
        ASSERT_OK(s);
        store_ = *s;
        const std::string table = h.older_table;
        if (table == "outbox") ASSERT_OK(put_outbox(store(), kOlder, kChat, kOrderNow));
        else if (table == "pending_plaintext_messages")
            ASSERT_OK(enqueue_pending_plaintext(store(), kOlder, kChat, "text", to_bytes("вопрос"), kOrderNow));
        else staged_upload(kOlder, kChat, kOrderNow);
        ASSERT_OK(put_outbox(store(), kNewer, kChat, kOrderNow));           // created kOrderNow + 1
        ASSERT_OK(put_outbox(store(), kElsewhere, kOther, kOrderNow + 1));  // another chat, same time
        RawDb db(dir.path() / "c.sqlite3");
        if (*h.older_state)
            db.exec("UPDATE " + table + " SET " + h.older_state + " WHERE client_event_id = " + sq(kOlder));

        const bool older_goes = table == "outbox" && !*h.older_state;
        std::vector<Uuid> expected;
        if (older_goes) expected.push_back(kOlder);
        if (h.newer_claimed) expected.push_back(kNewer);
        expected.push_back(kElsewhere);
        EXPECT_EQ(outbox_claims(kOrderNow + 1), expected);
    }
}

TEST_F(TypedOrderTest, EncryptionKeepsTypedOrderAmongPlaintextsOnly) {
    ASSERT_OK(enqueue_pending_plaintext(store(), id(1), kChat, "text", to_bytes("1"), kOrderNow));
    ASSERT_OK(enqueue_pending_plaintext(store(), id(2), kChat, "text", to_bytes("2"), kOrderNow));
    ASSERT_OK(enqueue_pending_plaintext(store(), id(3), kOther, "text", to_bytes("3"), kOrderNow));
    // A claim that takes only the oldest leaves the next one of its chat held, not the other chat.
    auto first = claim_pending_plaintexts(store(), kOrderNow + 1, 1);
    ASSERT_OK(first);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0].client_event_id, id(1));
    EXPECT_EQ(plaintext_claims(kOrderNow + 1), std::vector<Uuid>{id(3)});
    // Once the first is in the outbox (not yet sent) the second may be encrypted.
    ASSERT_OK(promote_pending_plaintext(store(), (*first)[0], to_bytes("c"), SnapshotExpectation::none(), Bytes{1}));
    EXPECT_EQ(plaintext_claims(kOrderNow + 1), std::vector<Uuid>{id(2)});
    EXPECT_EQ(row("outbox", id(1)).substr(0, 8), "pending|");
}

// A claimer that could not send an item gives the rest of the conversation's run back: untouched,
// due as before, and held behind the item until that one goes.
TEST_F(TypedOrderTest, AGivenBackRunWaitsBehindTheItemThatFailed) {
    for (int n = 1; n <= 3; ++n) ASSERT_OK(put_outbox(store(), id(n), kChat, kOrderNow));
    auto claims = claim_outbox_batch(store(), kOrderNow + 2, 32);
    ASSERT_OK(claims);
    ASSERT_EQ(claims->size(), 3u);
    ASSERT_OK(defer_outbox_item(store(), (*claims)[0].lease(), kOrderNow + 2, "connection failed"));
    const std::vector<QueueLease> rest{(*claims)[1].lease(), (*claims)[2].lease(), QueueLease{id(2), 1}};
    auto released = release_outbox_claims(store(), rest);
    ASSERT_OK(released);
    EXPECT_EQ(*released, 2u);  // the stale lease gives nothing back
    EXPECT_EQ(row("outbox", id(2)), "pending|0|-|" + std::to_string(kOrderNow + 1) + "|-");
    EXPECT_TRUE(outbox_claims(kOrderNow + 2).empty());
    EXPECT_EQ(outbox_claims(kOrderNow + 2 + kDeferralMs), (std::vector{id(1), id(2), id(3)}));

    auto none = release_pending_plaintext_claims(store(), {});
    ASSERT_OK(none);
    EXPECT_EQ(*none, 0u);
}

// A row that can never be sent is failed for good at once and holds nothing back.
TEST_F(TypedOrderTest, ARetiredRowIsFailedAtOnceAndHoldsNothingBack) {
    ASSERT_OK(put_outbox(store(), id(1), kChat, kOrderNow));
    ASSERT_OK(put_outbox(store(), id(2), kChat, kOrderNow));
    auto claims = claim_outbox_batch(store(), kOrderNow, 32);
    ASSERT_OK(claims);
    ASSERT_EQ(claims->size(), 1u);
    auto retired = retire_outbox_item(store(), (*claims)[0].lease(), kOrderNow, "decode v2 outbox payload");
    ASSERT_OK(retired);
    EXPECT_TRUE(*retired);
    EXPECT_EQ(row("outbox", id(1)), "pending|10|-|" + std::to_string(kOrderNow + 60000) + "|decode v2 outbox payload");
    EXPECT_EQ(outbox_claims(kOrderNow + 1), std::vector<Uuid>{id(2)});
    auto count = pending_send_count(store());
    ASSERT_OK(count);
    EXPECT_EQ(*count, 1u);
    auto rearmed = retry_failed_item(store(), id(1), kOrderNow + 2);
    ASSERT_OK(rearmed);
    EXPECT_TRUE(*rearmed);
}

// Holding the folder's lock, a restarted process takes every claim of the dead one back at once.
TEST_F(TypedOrderTest, AbandonedClaimsOfAllThreeQueuesComeBackAtOnce) {
    ASSERT_OK(put_outbox(store(), id(1), kChat, kOrderNow));
    ASSERT_OK(enqueue_pending_plaintext(store(), id(2), kChat, "text", to_bytes("2"), kOrderNow));
    staged_upload(id(3), kOther, kOrderNow);
    ASSERT_OK(put_outbox(store(), id(4), kOther, kOrderNow));
    ASSERT_OK(claim_outbox_batch(store(), kOrderNow + 1, 1));
    ASSERT_OK(claim_pending_plaintexts(store(), kOrderNow + 1, 32));
    ASSERT_OK(claim_pending_uploads(store(), kOrderNow + 1, 32));
    raw().exec("UPDATE outbox SET attempt_count = 4, last_error = 'server returned HTTP 500' WHERE client_event_id = " +
               sq(id(1)));

    auto taken = return_abandoned_claims(store());
    ASSERT_OK(taken);
    EXPECT_EQ(*taken, 3u);
    EXPECT_EQ(row("outbox", id(1)), "pending|4|-|" + std::to_string(kOrderNow) + "|server returned HTTP 500");
    EXPECT_EQ(row("pending_plaintext_messages", id(2)).substr(0, 10), "pending|0|");
    EXPECT_EQ(row("pending_upload_messages", id(3)).substr(0, 10), "pending|0|");
    // Due now, long before the dead process's leases would have run out.
    EXPECT_EQ(outbox_claims(kOrderNow + 2), (std::vector{id(1), id(4)}));
    auto uploads = claim_pending_uploads(store(), kOrderNow + 2, 32);
    ASSERT_OK(uploads);
    EXPECT_EQ(uploads->size(), 1u);
    auto again = return_abandoned_claims(store());
    ASSERT_OK(again);
    EXPECT_EQ(*again, 3u);
}

}  // namespace
}  // namespace quoralin::client_core::store::testing
