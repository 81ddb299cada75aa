// The pending plaintext and pending upload queues: enqueue checks, promotion, removal, listing.
#include <gtest/gtest.h>

#include <fstream>

#include "test_support.hpp"

namespace quoralin::client_core::store::testing {
namespace {
namespace fs = std::filesystem;

// These tests drive the two pending send queues, one for plaintext messages and one for staged
// uploads, against a real store. An item goes in through an enqueue call, is claimed under a
// lease, and leaves by promotion, removal or discard, with failures and deferrals on the way. Each
// step is judged by the returned result and often also by the rows read back with raw(). Times are
// passed in as plain numbers counted from one fixed start, so lease expiry and retry delays are
// stepped without waiting.
constexpr std::int64_t kQueueNow = 2'000'000;

using PlaintextTest = StoreTest;

// The refused calls use the same id as the accepted one, so a refusal that left a row behind would
// show up as the wrong kind or length at the end.
TEST_F(PlaintextTest, EnqueueChecksAndKeepsTheFirstRow) {
    // Three spaces would fit 1..=64 by length; the refusal shows that a blank kind counts as
    // empty.
    EXPECT_ERROR(enqueue_pending_plaintext(store(), id(1), id(9), "   ", to_bytes("x"), kQueueNow),
                 "content kind must contain 1..=64 bytes");
    // One byte over the limit, 262144 + 1; the first accepted call below sits exactly on it.
    EXPECT_ERROR(enqueue_pending_plaintext(store(), id(1), id(9), "text", Bytes(262145, 1), kQueueNow),
                 "plaintext must contain 1..=262144 bytes");
    EXPECT_ERROR(enqueue_pending_plaintext(store(), id(1), id(9), "text", Bytes{}, kQueueNow),
                 "plaintext must contain 1..=262144 bytes");
    ASSERT_OK(enqueue_pending_plaintext(store(), id(1), id(9), "text", Bytes(262144, 'a'), kQueueNow));
    // Queueing the same id again succeeds without replacing the pending row, which keeps "text"
    // and its 262144 bytes. The decrypted copy does take the new kind, so the two tables differ on
    // purpose in the checks below.
    ASSERT_OK(enqueue_pending_plaintext(store(), id(1), id(9), "edit", to_bytes("{}"), kQueueNow));
    auto r = raw();
    EXPECT_EQ(r.text("SELECT content_kind || length(plaintext) FROM pending_plaintext_messages"), "text262144");
    EXPECT_EQ(r.text("SELECT content_kind FROM decrypted_messages"), "edit");
}

TEST_F(PlaintextTest, PromotionMovesTheItemWithTheSnapshot) {
    ASSERT_OK(enqueue_pending_plaintext(store(), id(1), id(9), "text", to_bytes("a"), kQueueNow));
    ASSERT_OK(enqueue_pending_plaintext(store(), id(2), id(9), "text", to_bytes("b"), kQueueNow));
    auto claims = claim_pending_plaintexts(store(), kQueueNow + 1, 10);
    ASSERT_OK(claims);
    ASSERT_EQ(claims->size(), 2u);
    // Both items were queued at kQueueNow, yet the second is stamped one millisecond later. The
    // bump keeps creation times distinct, so the send order stays defined.
    EXPECT_EQ((*claims)[1].created_at_ms, kQueueNow + 1);

    // The refusal must leave the row and its lease untouched: the same claim is promoted
    // successfully right after it.
    EXPECT_ERROR(promote_pending_plaintext(store(), (*claims)[0], to_bytes("c"), SnapshotExpectation::none(), Bytes{}),
                 "encrypted crypto snapshot cannot be empty");
    // none() says that no crypto snapshot is stored yet, which holds here; the promotion then
    // stores Bytes{5} together with the outbox row.
    auto promoted = promote_pending_plaintext(store(), (*claims)[0], to_bytes("c"), SnapshotExpectation::none(), Bytes{5});
    ASSERT_OK(promoted);
    EXPECT_TRUE(*promoted);
    auto r = raw();
    // The outbox row keeps the time the item was queued, not the claim time kQueueNow + 1, and is
    // due from that time with no attempts used.
    EXPECT_EQ(r.text("SELECT event_kind || '|' || attempt_count || '|' || created_at_ms || '|' || next_attempt_at_ms "
                     "FROM outbox"),
              "m.olm.v2.outbox|0|" + std::to_string(kQueueNow) + "|" + std::to_string(kQueueNow));
    EXPECT_EQ(r.integer("SELECT COUNT(*) FROM pending_plaintext_messages"), 1);
    // Promoting again (already gone) is void; a stale snapshot fails the second item and keeps it.
    auto again = promote_pending_plaintext(store(), (*claims)[0], to_bytes("c"), SnapshotExpectation::of(Bytes{5}), Bytes{6});
    ASSERT_OK(again);
    // False rather than an error, although the expected snapshot {5} was right: a missing row is
    // an ordinary outcome that the caller has to test for.
    EXPECT_FALSE(*again);
    // This claim is still good, so the snapshot alone decides: {5} is stored by now and none() no
    // longer matches.
    EXPECT_ERROR(promote_pending_plaintext(store(), (*claims)[1], to_bytes("d"), SnapshotExpectation::none(), Bytes{6}),
                 kStaleSnapshotError);
    // The failed promotion leaves the row under its lease instead of putting it back to waiting.
    EXPECT_EQ(r.text("SELECT state FROM pending_plaintext_messages"), "in_flight");
    // Still 05: neither of the two calls that offered Bytes{6} wrote its snapshot.
    EXPECT_EQ(r.text("SELECT hex(encrypted_snapshot) FROM crypto_state"), "05");
}

TEST_F(PlaintextTest, PromotionAfterTheLeaseWasLostWritesNothing) {
    ASSERT_OK(enqueue_pending_plaintext(store(), id(1), id(9), "text", to_bytes("a"), kQueueNow));
    auto first = claim_pending_plaintexts(store(), kQueueNow, 1);
    ASSERT_OK(first);
    // The lease ends exactly kLeaseMs after the claim, so a second claim at that very millisecond
    // already gets the row.
    auto second = claim_pending_plaintexts(store(), kQueueNow + kLeaseMs, 1);  // lease expired, claimed again
    ASSERT_OK(second);
    ASSERT_EQ(second->size(), 1u);
    // The first claim names the same item but carries the old lease. Without that check the item
    // would be sent by both holders.
    auto late = promote_pending_plaintext(store(), (*first)[0], to_bytes("c"), SnapshotExpectation::none(), Bytes{5});
    ASSERT_OK(late);
    EXPECT_FALSE(*late);
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM outbox"), 0);
    // The second lease still works after the late promotion, which therefore changed neither the
    // row nor its holder.
    auto deferred = defer_pending_plaintext(store(), (*second)[0].lease(), kQueueNow + kLeaseMs, "offline; waiting for network");
    ASSERT_OK(deferred);
    EXPECT_TRUE(*deferred);
    // Deferring puts the next attempt 5000 ms after the given time and leaves attempt_count at 0,
    // so waiting for the network does not use up attempts.
    EXPECT_EQ(raw().text("SELECT attempt_count || '|' || next_attempt_at_ms || '|' || last_error "
                         "FROM pending_plaintext_messages"),
              "0|" + std::to_string(kQueueNow + kLeaseMs + 5000) + "|offline; waiting for network");
}

// Adds staged files in the test's temporary folder and an enqueue call with valid defaults, so a
// test spells out just the argument it is about.
class UploadTest : public StoreTest {
protected:
    // The stream is a temporary and closes at the end of its statement, so the bytes are on disk
    // before the path is returned. Size 0 still creates the file, which the empty-file check
    // relies on.
    fs::path file(const std::string& name, std::size_t size) {
        auto p = dir_.path() / name;
        std::ofstream(p) << std::string(size, 'x');
        return p;
    }
    // The defaults describe a valid attachment in conversation id(9). They are positional, so a
    // test that changes the preview must also give name, type and duration.
    Status enqueue(const Uuid& item, std::string_view kind, const fs::path& path, std::string_view name = "a.png",
                   std::string_view mime = "image/png", std::optional<std::uint32_t> duration = std::nullopt,
                   Bytes preview = to_bytes("{\"file_name\":\"a.png\"}"), std::int64_t now = kQueueNow) {
        return enqueue_pending_upload(store(), item, id(9), kind, path, name, mime, duration, preview, now);
    }
};

// The refused calls share id(1), and the voice note accepted near the end uses it too. Most of
// them break one rule at its edge and keep the rest valid, so the message shows which check fired.
TEST_F(UploadTest, EnqueueChecksInOrder) {
    const auto good = file("good.bin", 10);
    const auto empty = file("empty.bin", 0);
    // The match is case-sensitive: "voice" is accepted further down.
    EXPECT_ERROR(enqueue(id(1), "Voice", good), "pending upload must be a voice note or attachment");
    auto missing = enqueue(id(1), "attachment", dir_.path() / "nope", "");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "inspect staged upload");  // checked before the bad name
    EXPECT_ERROR(enqueue(id(1), "attachment", empty), "staged upload must be a non-empty file");
    // A folder exists, so inspecting it succeeds; it is turned down by the same rule as an empty
    // file.
    EXPECT_ERROR(enqueue(id(1), "attachment", dir_.path()), "staged upload must be a non-empty file");
    // 256 is one over the limit; a name of 255 bytes is accepted below.
    EXPECT_ERROR(enqueue(id(1), "attachment", good, std::string(256, 'n')), "file name must contain 1..=255 bytes");
    EXPECT_ERROR(enqueue(id(1), "attachment", good, "  "), "file name must contain 1..=255 bytes");
    EXPECT_ERROR(enqueue(id(1), "attachment", good, "a", std::string(128, 'm')), "mime type must contain 1..=127 bytes");
    // One millisecond short of the minimum. A missing duration gives the same error in the next
    // check, and exactly 1000 passes later.
    EXPECT_ERROR(enqueue(id(1), "voice", good, "v.ogg", "audio/ogg", 999), "voice note duration must be at least one second");
    EXPECT_ERROR(enqueue(id(1), "voice", good, "v.ogg", "audio/ogg"), "voice note duration must be at least one second");
    // The type "m" gets past its own check, which shows that a type without a slash is accepted.
    EXPECT_ERROR(enqueue(id(1), "attachment", good, "a", "m", std::nullopt, Bytes{}),
                 "upload preview must contain 1..=262144 bytes");
    EXPECT_ERROR(enqueue(id(1), "attachment", good, "a", "m", std::nullopt, Bytes(262145, 1)),
                 "upload preview must contain 1..=262144 bytes");
    ASSERT_OK(enqueue(id(1), "voice", good, "v.ogg", "audio/ogg", 1000));
    ASSERT_OK(enqueue(id(2), "attachment", good, std::string(255, 'n')));
    // quote() turns SQL NULL into the text NULL, so a stored null can be told from a row that is
    // not there.
    EXPECT_EQ(raw().text("SELECT quote(duration_ms) FROM pending_upload_messages WHERE client_event_id = " + sq(id(2))),
              "NULL");
}

TEST_F(UploadTest, ClaimRemoveAndLookup) {
    const auto good = file("good.bin", 10);
    ASSERT_OK(enqueue(id(1), "attachment", good));
    ASSERT_OK(enqueue_pending_plaintext(store(), id(2), id(9), "text", to_bytes("t"), kQueueNow));
    // The upload already holds kQueueNow in this conversation, so the plaintext item moves to
    // kQueueNow + 1. Creation times are kept apart across both queues, not just within one.
    EXPECT_EQ(raw().integer("SELECT created_at_ms FROM pending_plaintext_messages"), kQueueNow + 1);
    auto claims = claim_pending_uploads(store(), kQueueNow, 5);
    ASSERT_OK(claims);
    ASSERT_EQ(claims->size(), 1u);
    EXPECT_EQ((*claims)[0].duration_ms, std::nullopt);
    EXPECT_EQ((*claims)[0].staged_path, good.string());
    auto path = pending_upload_staged_path(store(), id(1));
    ASSERT_OK(path);
    EXPECT_EQ(*path, std::optional<std::string>(good.string()));
    // Removal takes the id alone and works while the row is claimed; it hands back the staged path
    // because the row was the record of it.
    auto removed = remove_pending_upload(store(), id(1));
    ASSERT_OK(removed);
    EXPECT_EQ(*removed, std::optional<std::string>(good.string()));
    auto nothing = remove_pending_upload(store(), id(1));
    ASSERT_OK(nothing);
    // The call succeeded; the dereference yields an empty optional, meaning there was no such row.
    EXPECT_FALSE(*nothing);
    EXPECT_TRUE(fs::exists(good));  // the caller deletes the file
}

// The person's deletion: a waiting or failed row goes whole; one uploading now, or already in the
// send queues, stays.
TEST_F(UploadTest, DiscardTakesOnlyWhatNeverLeftTheDevice) {
    const auto waiting = file("waiting.bin", 4), failed = file("failed.bin", 4), busy = file("busy.bin", 4);
    // Queued alone at first, so the claims of one item in the loop can only pick this row.
    ASSERT_OK(enqueue(id(2), "attachment", failed));
    // Ten recorded failures bring the upload to its failed state. Steps of 60000 ms put each claim
    // past the wait set by the failure before it, so every round gets the row again.
    for (int i = 0; i < 10; ++i) {
        auto c = claim_pending_uploads(store(), kQueueNow + i * 60000, 1);
        ASSERT_OK(c);
        ASSERT_EQ(c->size(), 1u);
        ASSERT_OK(record_pending_upload_failure(store(), (*c)[0].lease(), kQueueNow + i * 60000, "x"));
    }
    ASSERT_OK(enqueue(id(1), "attachment", waiting));
    // Gives the waiting upload a chunk record, so the discard has something to take along.
    ASSERT_OK(keep_pending_upload_chunk(store(), id(1), 0, to_bytes("{}")));
    ASSERT_OK(enqueue(id(3), "voice", busy, "v.wav", "audio/wav", 1000));
    ASSERT_OK(enqueue(id(4), "attachment", file("sent.bin", 4)));
    // A plaintext item with the same id means this upload has been handed on for sending, although
    // its upload row still exists.
    ASSERT_OK(enqueue_pending_plaintext(store(), id(4), id(9), "attachment", to_bytes("{}"), kQueueNow));
    for (const auto& upload : {id(1), id(2)}) {
        auto gone = discard_pending_upload(store(), upload);
        ASSERT_OK(gone);
        EXPECT_EQ(gone->outcome, UploadDiscard::discarded);
        // The path comes back so that the caller can delete the staged file once the row is gone.
        EXPECT_EQ(gone->staged_path, std::optional<std::string>((upload == id(1) ? waiting : failed).string()));
        auto again = discard_pending_upload(store(), upload);
        ASSERT_OK(again);
        EXPECT_EQ(again->outcome, UploadDiscard::not_queued);
    }
    auto r = raw();
    EXPECT_EQ(r.integer("SELECT COUNT(*) FROM pending_upload_chunks"), 0);
    // The discard also removes the local decrypted copy; otherwise the message would still have a
    // body without anything left to send it.
    EXPECT_EQ(r.integer("SELECT COUNT(*) FROM decrypted_messages WHERE client_event_id IN (" + sq(id(1)) + ", " +
                        sq(id(2)) + ")"),
              0);
    // Far enough ahead for the remaining rows to be due, and it puts id(3) in flight before the
    // discard is tried.
    auto claimed = claim_pending_uploads(store(), kQueueNow + 3600000, 8);
    ASSERT_OK(claimed);
    auto busy_row = discard_pending_upload(store(), id(3));
    ASSERT_OK(busy_row);
    EXPECT_EQ(busy_row->outcome, UploadDiscard::in_flight);
    auto handed = discard_pending_upload(store(), id(4));
    ASSERT_OK(handed);
    // The plaintext item decides this answer, not a missing upload row: the count below still
    // finds both id(3) and id(4).
    EXPECT_EQ(handed->outcome, UploadDiscard::not_queued);
    EXPECT_EQ(r.integer("SELECT COUNT(*) FROM pending_upload_messages"), 2);
}

TEST_F(UploadTest, ManualRetryResetsAFailedUpload) {
    ASSERT_OK(enqueue(id(1), "attachment", file("f", 3)));
    std::int64_t now = kQueueNow;
    // Each round claims, fails and moves on 60000 ms, so now ends at kQueueNow + 600000.
    for (int i = 0; i < 10; ++i) {
        auto c = claim_pending_uploads(store(), now, 1);
        ASSERT_OK(c);
        ASSERT_EQ(c->size(), 1u);
        ASSERT_OK(record_pending_upload_failure(store(), (*c)[0].lease(), now, "upload failed"));
        now += 60000;
    }
    auto none = claim_pending_uploads(store(), now, 1);
    ASSERT_OK(none);
    // The tenth failure is final: waiting longer does not bring the row back.
    EXPECT_TRUE(none->empty());
    auto retried = retry_failed_item(store(), id(1), now);
    ASSERT_OK(retried);
    EXPECT_TRUE(*retried);
    // Claimed at the same time as the retry, so a retried item is due at once and not after
    // another delay.
    auto back = claim_pending_uploads(store(), now, 1);
    ASSERT_OK(back);
    EXPECT_EQ(back->size(), 1u);
}

// Two runners choosing a chunk's key at once send the same bytes: the first choice is kept, and
// the records go with the row.
TEST_F(UploadTest, ChunkRecordsKeepTheFirstChoiceUntilTheRowGoes) {
    const auto first = to_bytes("{\"key\":\"first\"}"), second = to_bytes("{\"key\":\"second\"}");
    auto orphan = keep_pending_upload_chunk(store(), id(1), 0, first);
    ASSERT_OK(orphan);
    EXPECT_FALSE(*orphan);  // no row, nothing kept
    ASSERT_OK(enqueue(id(1), "attachment", file("f", 3)));
    for (const auto& offered : {first, second}) {
        auto kept = keep_pending_upload_chunk(store(), id(1), 1, offered);
        ASSERT_OK(kept);
        // Both rounds return the first record. The runner that came second learns the key already
        // chosen and must send with that one.
        EXPECT_EQ(*kept, std::optional<Bytes>(first));
    }
    // Index 0 is stored after index 1, so the listing below shows sorting by index, not by
    // insertion.
    ASSERT_OK(keep_pending_upload_chunk(store(), id(1), 0, second));
    // Unlike the keep call, an update replaces the record that is there.
    ASSERT_OK(update_pending_upload_chunk(store(), id(1), 1, second));
    auto chunks = pending_upload_chunks(store(), id(1));
    ASSERT_OK(chunks);
    ASSERT_EQ(chunks->size(), 2u);
    EXPECT_EQ((*chunks)[0].index, 0u);
    EXPECT_EQ((*chunks)[1].index, 1u);
    EXPECT_EQ((*chunks)[1].record, second);
    ASSERT_OK(remove_pending_upload(store(), id(1)));
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM pending_upload_chunks"), 0);
}

}  // namespace
}  // namespace quoralin::client_core::store::testing
