// Golden conversation lists: limits, order, previews and unread counts.
#include <gtest/gtest.h>

#include <fstream>

#include <quoralin/records/calls.hpp>
#include <quoralin/records/json.hpp>

#include "quoralin/store/conversations.hpp"
#include "test_support.hpp"

namespace quoralin::client_core::store::testing {
namespace {

// The account is set to kMe before each test, so events sent by kPeer count as incoming and those
// sent by kMe as this device's own. Unread counts and invitation previews both depend on that.
class ConversationListTest : public StoreTest {
protected:
    void SetUp() override { ASSERT_OK(set_account(store(), kMe)); }
    // Saves a conversation without members or peer. Until something is queued or delivered in it,
    // created_ms is its activity time, so the small values used here sort below all the message
    // times.
    void add(const Uuid& c, const std::string& title, std::int64_t created_ms) {
        ASSERT_OK(save_conversation(store(), Conversation{c, ConversationKind::direct, {}, records::UtcDateTime::from_unix_ms(created_ms)},
                                    title, std::nullopt));
    }
    std::vector<ConversationRow> list(std::size_t limit = 200) {
        auto rows = list_conversation_summaries(store(), limit);
        EXPECT_TRUE(rows) << rows.error().full();
        return *rows;
    }
};

TEST_F(ConversationListTest, LimitsAreClamped) {
    auto r = raw();
    // Makes 205 conversations, five more than the largest list allowed. Each has a distinct
    // creation time from 1 to 205 and no messages, so that time decides its place.
    r.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) "
           "INSERT INTO local_conversations SELECT printf('00000000-0000-4000-8000-%012d', i), 'direct', 't', NULL, i, 0, NULL "
           "FROM n");
    // A limit of 0 is raised to 1 and a limit of 1000 is lowered to 200; neither is an error. The
    // single row returned for 0 is the newest, 205, so the cut is made after sorting.
    EXPECT_EQ(list(0).size(), 1u);
    EXPECT_EQ(list(1000).size(), 200u);
    EXPECT_EQ(list(0)[0].activity_at_ms, 205);
}

TEST_F(ConversationListTest, GoldenListWithPreviewsOrderAndUnread) {
    const Uuid empty = id(10), chatty = id(11), queued = id(12), uploading = id(13), failed = id(14), tie_low = id(15),
               tie_high = id(16), untitled = id(17);
    add(empty, "Пусто", 1000);
    add(chatty, "Болтун", 1000);
    add(queued, "Очередь", 1000);
    add(uploading, "Файлы", 1000);
    add(failed, "Сбой", 1000);
    add(tie_low, "Ничья 1", 1000);
    add(tie_high, "Ничья 2", 1000);
    // The empty title comes with a default title of 'group' in the last column while the kind is
    // 'direct'. The list must follow the default title: it expects group_default along with the
    // first eight characters of the id.
    raw().exec("INSERT INTO local_conversations VALUES (" + sq(untitled) + ", 'direct', '', NULL, 500, 0, 'group')");

    // chatty: three messages from the peer, one decrypted, then read up to the first
    ASSERT_OK(apply_sync_batch(store(), std::vector{event(1, chatty, kPeer, id(101), "message.olm.v1", "c", 1'700'000'000'000),
                                                    event(2, chatty, kPeer, id(102), "message.olm.v1", "c", 1'700'000'001'000),
                                                    event(3, chatty, kPeer, id(103), "message.olm.v1", "c", 1'700'000'002'000)},
                               "c"));
    // Only the newest of the three messages is decrypted. Its preview is the "text" field of the
    // JSON with the outer spaces removed, and the other two still count as unread although they
    // cannot be read yet.
    ASSERT_OK(decrypt(store(), {{id(103), "reply", to_bytes(R"({"text":" последнее ","target":"x"})")}}));
    // Reading up to the first message leaves the second and third, hence the unread count of 2 in
    // the expected row.
    ASSERT_OK(mark_conversation_read(store(), chatty, id(101), 5));
    // queued: an older delivered event, then a new unsent message which leads the list
    ASSERT_OK(apply_sync_batch(store(), std::vector{event(4, queued, kPeer, id(104), "message.olm.v1", "c", 1'600'000'000'000)}, "c"));
    // The unsent message supplies the preview and the activity time, but it has no sequence yet.
    // The row therefore keeps sequence 4 and one unread message from the delivered event.
    ASSERT_OK(enqueue_pending_plaintext(store(), id(200), queued, "text", to_bytes("ещё не отправлено"), 1'800'000'000'000));
    // uploading: an upload whose event is already in the outbox shows once, through the outbox row
    const auto staged = dir_.path() / "staged.bin";
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the upload that names it is queued.
    std::ofstream(staged) << "data";
    ASSERT_OK(enqueue_pending_upload(store(), id(201), uploading, "attachment", staged, "a.png", "image/png",
                                     std::nullopt, to_bytes(R"({"file_name":"a.png","mime":"image/png"})"),
                                     1'750'000'000'000));
    // The outbox row has the same event id as the upload but a different file name. Seeing
    // final.png in the preview, not a.png, shows which of the two rows was used.
    ASSERT_OK(put_outbox(store(), id(201), uploading, 1'750'000'000'000, "attachment",
                         R"({"file_name":"final.png","mime":"image/png"})"));
    // failed: an outbox row with its attempts used up is still the conversation's unsent item
    ASSERT_OK(put_outbox(store(), id(202), failed, 1'650'000'000'000, "text", "не ушло"));
    raw().exec("UPDATE outbox SET attempt_count = 10 WHERE client_event_id = " + sq(id(202)));
    // ties: same activity, the higher latest sequence first
    ASSERT_OK(apply_sync_batch(store(), std::vector{event(5, tie_low, kPeer, id(105), "message.olm.v1", "c", 1'550'000'000'000),
                                                    event(6, tie_high, kPeer, id(106), "message.olm.group.v1", "{}", 1'550'000'000'000)},
                               "c"));

    // After the id, each row gives the latest sequence, the activity time and the unread count.
    // Activity sorts first, newest on top, and sequence breaks ties: 6 comes before 5 at
    // 1'550'000'000'000. Conversations with nothing delivered have sequence 0, even when they hold
    // unsent items.
    const std::vector<ConversationRow> expected{
        {given_title("Очередь"), plain_text("ещё не отправлено"), queued, 4, 1'800'000'000'000, 1},
        {given_title("Файлы"), {Shown::file, "🖼 final.png"}, uploading, 0, 1'750'000'000'001, 0},  // queued 1 ms after the upload
        {given_title("Болтун"), plain_text("последнее"), chatty, 3, 1'700'000'002'000, 2},
        {given_title("Сбой"), plain_text("не ушло"), failed, 0, 1'650'000'000'000, 0},
        {given_title("Ничья 2"), {Shown::awaiting_decryption, {}}, tie_high, 6, 1'550'000'000'000, 1},
        {given_title("Ничья 1"), {Shown::awaiting_decryption, {}}, tie_low, 5, 1'550'000'000'000, 1},
        {given_title("Пусто"), {Shown::new_conversation, {}}, empty, 0, 1000, 0},
        {{TitleKind::group_default, untitled.to_string().substr(0, 8)}, {Shown::new_conversation, {}}, untitled, 0, 500, 0},
    };
    EXPECT_EQ(list(), expected);

    // Reading up to the newest event clears the count, including the message that was never
    // decrypted. Activity does not change, so the conversation is still found at index 2.
    ASSERT_OK(mark_conversation_read(store(), chatty, id(103), 6));
    EXPECT_EQ(list()[2].unread_count, 0u);
}

// An invitation reads as outgoing in the list of the device that sent it, queued or delivered,
// and as incoming everywhere else.
TEST_F(ConversationListTest, AnInvitationPreviewsByItsSender) {
    const Uuid queued = id(20), delivered = id(21), received = id(22), answered = id(23);
    add(queued, "Очередь", 1000);
    add(delivered, "Ушло", 1000);
    add(received, "Пришло", 1000);
    add(answered, "Ответ", 1000);
    // The four conversations get newest times one second apart, from 004'000 down to 001'000. That
    // fixes the order of the rows, so the checks below can go by index.
    ASSERT_OK(put_outbox(store(), id(300), queued, 1'700'000'004'000, "call_offer", "{}"));
    ASSERT_OK(put_outbox(store(), id(301), delivered, 1'700'000'003'000, "call_offer", "{}"));
    ASSERT_OK(apply_sync_batch(store(), std::vector{event(7, delivered, kMe, id(301), "message.olm.v1", "c", 1'700'000'003'000),
                                                    event(8, received, kPeer, id(302), "message.olm.v1", "c", 1'700'000'002'000),
                                                    event(9, answered, kPeer, id(303), "message.olm.v1", "c", 1'700'000'000'000),
                                                    event(10, answered, kMe, id(304), "message.olm.v1", "c", 1'700'000'001'000)},
                               "c"));
    // The row is no longer waiting to be sent, so the preview now has to come from the delivered
    // event. That event is not in the decryption batch below; its kind is known only because this
    // device queued it.
    raw().exec("UPDATE outbox SET state = 'sent' WHERE client_event_id = " + sq(id(301)));
    // The offer expires 60 seconds after it was made: 1'700'000'062'000 less 1'700'000'002'000 is
    // 60'000 ms. The later value is the one the received row must report.
    const records::CallOfferContent offer{1, id(400), received, "a2V5", 1'700'000'002'000, 1'700'000'062'000};
    // The answered conversation holds both an offer and a later answer, and the newer one decides
    // the preview. Its bodies can be bare "{}" because the preview follows the message kind, while
    // the received offer needs a real body for its expiry time.
    ASSERT_OK(decrypt(store(), {{id(302), "call_offer", to_bytes(*records::write(offer))},
                                {id(303), "call_offer", to_bytes("{}")},
                                {id(304), "call_answer", to_bytes("{}")}}));
    const auto rows = list();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].conversation_id, queued);
    EXPECT_EQ(rows[0].preview, (ShownText{Shown::call_offer_sent, {}}));
    EXPECT_EQ(rows[1].conversation_id, delivered);
    EXPECT_EQ(rows[1].preview, (ShownText{Shown::call_offer_sent, {}}));
    EXPECT_EQ(rows[2].conversation_id, received);
    EXPECT_EQ(rows[2].preview, (ShownText{Shown::call_offer, {}}));
    EXPECT_EQ(rows[2].invitation_expires_at_ms, 1'700'000'062'000) << "when it stops ringing, for the window";
    EXPECT_EQ(rows[1].invitation_expires_at_ms, 0) << "an own invitation rings nobody here";
    EXPECT_EQ(rows[3].conversation_id, answered);
    EXPECT_EQ(rows[3].preview, (ShownText{Shown::call_answered, {}}));
}

// The call an ended-call preview names is known while this device's hang-up waits unsent and once
// it is delivered: the list marks a call that never connected by it either way.
TEST_F(ConversationListTest, AnEndedCallPreviewNamesItsCallQueuedOrDelivered) {
    const Uuid queued = id(30), delivered = id(31);
    add(queued, "Очередь", 1000);
    add(delivered, "Ушло", 1000);
    // Builds the body of a hang-up around a given call id. The list can learn the id only from
    // this body, as neither the outbox row nor the event carries it otherwise.
    const auto hangup = [](const Uuid& call, const Uuid& conversation) {
        return *records::write(records::CallControlContent{1, call, conversation, records::CallControlAction::hangup});
    };
    // The two hang-ups name different calls, 410 and 411, so a preview that picked up the wrong
    // conversation's call would show. This one stays in the outbox; the other arrives as an event
    // and is decrypted.
    ASSERT_OK(put_outbox(store(), id(310), queued, 1'700'000'002'000, "call_hangup", hangup(id(410), queued)));
    ASSERT_OK(apply_sync_batch(store(), std::vector{event(11, delivered, kMe, id(311), "message.olm.v1", "c", 1'700'000'001'000)},
                               "c"));
    ASSERT_OK(decrypt(store(), {{id(311), "call_hangup", to_bytes(hangup(id(411), delivered))}}));
    const auto rows = list();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].conversation_id, queued);
    EXPECT_EQ(rows[0].preview.kind, Shown::call_ended);
    EXPECT_EQ(rows[0].preview_call_id, id(410)) << "the unsent hang-up";
    EXPECT_EQ(rows[1].conversation_id, delivered);
    EXPECT_EQ(rows[1].preview_call_id, id(411)) << "the delivered hang-up";
}

}  // namespace
}  // namespace quoralin::client_core::store::testing
