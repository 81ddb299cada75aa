// Golden message pages: limits, de-duplication, edits and deletions, pending and failed flags, order.
#include <gtest/gtest.h>

#include <fstream>

#include "quoralin/store/read_scope.hpp"
#include "test_support.hpp"

namespace quoralin::client_core::store::testing {
namespace {

constexpr std::int64_t kPageSecond = 1'700'000'000'000;  // a whole second

LocalMessage delivered(const Uuid& item, const Uuid& sender, std::string body, std::int64_t at, std::int64_t seq,
                       std::string kind = "text") {
    LocalMessage m;
    m.client_event_id = item;
    m.sender_device_id = sender;
    m.body = plain_text(body);
    m.content_kind = kind;
    m.raw_body = to_bytes(body);
    m.created_at_ms = at;
    m.own = sender == kMe;
    m.server_sequence = seq;
    return m;
}

LocalMessage unsent(const Uuid& item, std::string body, std::int64_t at, bool failed = false,
                    std::optional<std::string> error = std::nullopt) {
    LocalMessage m = delivered(item, kMe, std::move(body), at, 0);
    m.server_sequence.reset();
    m.pending = true;
    m.own = true;
    m.failed = failed;
    m.last_error = std::move(error);
    return m;
}

class MessagePageTest : public StoreTest {
protected:
    void SetUp() override { ASSERT_OK(set_account(store(), kMe)); }
    std::vector<LocalMessage> page(std::size_t limit = 50) {
        auto p = load_message_page(store(), kConv, kMe, limit);
        EXPECT_TRUE(p) << p.error().full();
        return p ? *p : std::vector<LocalMessage>{};
    }
    // A delivered, decrypted event.
    void deliver(std::uint64_t seq, const Uuid& item, const Uuid& sender, const std::string& kind,
                 const std::string& plaintext, std::int64_t at) {
        ASSERT_OK(apply_sync_batch(store(), std::vector{event(seq, kConv, sender, item, "message.olm.v1", "c", at)}, "c"));
        ASSERT_OK(decrypt(store(), {{item, kind, to_bytes(plaintext)}}));
    }
    static std::string edit_of(const Uuid& target, const std::string& text) {
        return R"({"target":")" + target.to_string() + R"(","text":")" + text + R"("})";
    }
};

TEST_F(MessagePageTest, LimitTakesTheNewestDeliveredAndKeepsAllUnsent) {
    for (int i = 1; i <= 5; ++i) deliver(i, id(100 + i), kPeer, "text", "m" + std::to_string(i), kPageSecond + i * 1000);
    ASSERT_OK(enqueue_pending_plaintext(store(), id(200), kConv, "text", to_bytes("draft"), kPageSecond + 9000));
    EXPECT_EQ(page(2), (std::vector{delivered(id(104), kPeer, "m4", kPageSecond + 4000, 4),
                                    delivered(id(105), kPeer, "m5", kPageSecond + 5000, 5), unsent(id(200), "draft", kPageSecond + 9000)}));
    EXPECT_EQ(page(0), (std::vector{unsent(id(200), "draft", kPageSecond + 9000)}));
    auto count = conversation_message_count(store(), kConv);
    ASSERT_OK(count);
    EXPECT_EQ(*count, 6u);
    auto none = conversation_message_count(store(), id(51));
    ASSERT_OK(none);
    EXPECT_EQ(*none, 0u);
}

// The reload's reads on one connection answer as the separate calls do, and a scope opened
// before a write sees it: nothing but the connection is held between its reads.
TEST_F(MessagePageTest, OneReadScopeAnswersAsTheSeparateCalls) {
    deliver(1, id(101), kPeer, "text", "m1", kPageSecond + 1000);
    auto scope = ReadScope::open(store());
    ASSERT_OK(scope);
    deliver(2, id(102), kPeer, "text", "m2", kPageSecond + 2000);
    ASSERT_OK(enqueue_pending_plaintext(store(), id(200), kConv, "text", to_bytes("draft"), kPageSecond + 9000));

    auto scoped_page = scope->load_message_page(kConv, kMe, 50);
    ASSERT_OK(scoped_page);
    EXPECT_EQ(*scoped_page, page());
    EXPECT_EQ(scoped_page->size(), 3u);
    auto scoped_count = scope->conversation_message_count(kConv);
    ASSERT_OK(scoped_count);
    EXPECT_EQ(*scoped_count, conversation_message_count(store(), kConv).value());
    auto scoped_list = scope->list_conversation_summaries(kMaxListedConversations);
    ASSERT_OK(scoped_list);
    EXPECT_EQ(*scoped_list, list_conversation_summaries(store(), kMaxListedConversations).value());
    auto scoped_peer = scope->conversation_peer_device(kConv);
    ASSERT_OK(scoped_peer);
    EXPECT_EQ(*scoped_peer, conversation_peer_device(store(), kConv).value());
}

// The scope held for paging, with its small cache, pages back through more rows than the cache
// holds to the same pages as the separate calls.
TEST_F(MessagePageTest, APagingScopePagesBackAsTheSeparateCalls) {
    const std::string body(600, 'x');
    std::vector<CachedEvent> events;
    std::vector<DecryptedMessage> texts;
    for (int k = 1; k <= 600; ++k) {
        events.push_back(event(k, kConv, kPeer, id(1000 + k), "message.olm.v1", "c", kPageSecond + 1000 * k));
        texts.push_back({id(1000 + k), "text", to_bytes(body + std::to_string(k))});
    }
    ASSERT_OK(apply_sync_batch(store(), events, "c"));
    ASSERT_OK(decrypt(store(), texts));
    auto scope = ReadScope::open_for_paging(store());
    ASSERT_OK(scope);
    std::size_t seen = 0;
    for (std::int64_t before = 601; before > 1;) {
        auto scoped = scope->load_older_message_page(kConv, kMe, before, 50);
        ASSERT_OK(scoped);
        ASSERT_EQ(*scoped, load_older_message_page(store(), kConv, kMe, before, 50).value());
        ASSERT_FALSE(scoped->empty());
        seen += scoped->size();
        before = *scoped->front().server_sequence;
    }
    EXPECT_EQ(seen, 600u);
}

TEST_F(MessagePageTest, EachIdShowsOnceFromItsFirstSource) {
    deliver(1, id(101), kPeer, "text", "hi", kPageSecond);
    // sent and delivered, but the outbox row is still pending locally: shown as the delivered event
    ASSERT_OK(put_outbox(store(), id(102), kConv, kPageSecond + 500, "text", "mine"));
    ASSERT_OK(apply_sync_batch(store(), std::vector{event(2, kConv, kMe, id(102), "message.olm.v1", "c", kPageSecond + 1000)}, "c"));
    // an upload whose event is already in the outbox: shown as the outbox row
    const auto staged = dir_.path() / "f.bin";
    std::ofstream(staged) << "x";
    ASSERT_OK(enqueue_pending_upload(store(), id(103), kConv, "attachment", staged, "doc.pdf", "application/pdf",
                                     std::nullopt, to_bytes(R"({"file_name":"doc.pdf"})"), kPageSecond + 2000));
    ASSERT_OK(put_outbox(store(), id(103), kConv, kPageSecond + 2000, "attachment", R"({"file_name":"doc.pdf","mime":"x/y"})"));
    // an upload still queued: shown from its own row, which names its staged copy
    const auto photo = dir_.path() / "p.bin";
    std::ofstream(photo) << "y";
    ASSERT_OK(enqueue_pending_upload(store(), id(104), kConv, "attachment", photo, "p.png", "image/png", std::nullopt,
                                     to_bytes(R"({"file_name":"p.png"})"), kPageSecond + 3000));
    auto p = page();
    auto mine = delivered(id(102), kMe, "mine", kPageSecond + 1000, 2);
    auto doc = unsent(id(103), "📎 doc.pdf", kPageSecond + 2001);
    doc.body.kind = Shown::file;
    doc.content_kind = "attachment";
    doc.raw_body = to_bytes(R"({"file_name":"doc.pdf","mime":"x/y"})");
    auto queued = unsent(id(104), "📎 p.png", kPageSecond + 3000);
    queued.body.kind = Shown::file;
    queued.content_kind = "attachment";
    queued.raw_body = to_bytes(R"({"file_name":"p.png"})");
    queued.staged_path = photo.string();
    EXPECT_EQ(p, (std::vector{delivered(id(101), kPeer, "hi", kPageSecond, 1), mine, doc, queued}));
}

// A row is the message itself: only the conversation list cuts texts to 160 characters.
TEST_F(MessagePageTest, LongTextsAndRepliesKeepTheirWholeText) {
    std::string long_text;
    while (long_text.size() < 1900) long_text += "Ж ёлка 😀 ";
    deliver(1, id(401), kPeer, "text", long_text, kPageSecond);
    deliver(2, id(402), kMe, "reply", R"({"target":")" + id(401).to_string() + R"(","text":"  )" + long_text + R"( "})", kPageSecond + 1);
    ASSERT_OK(put_outbox(store(), id(403), kConv, kPageSecond + 2, "text", long_text));
    const auto p = page();
    ASSERT_EQ(p.size(), 3u);
    std::string trimmed = long_text;
    trimmed.pop_back();
    EXPECT_EQ(p[0].body, plain_text(long_text));
    EXPECT_EQ(p[1].body, plain_text(trimmed));
    EXPECT_EQ(p[2].body, plain_text(long_text));
}

TEST_F(MessagePageTest, FailedAfterTenAttemptsAndErrorsShown) {
    ASSERT_OK(put_outbox(store(), id(201), kConv, kPageSecond, "text", "nine"));
    ASSERT_OK(put_outbox(store(), id(202), kConv, kPageSecond + 1, "text", "ten"));
    raw().exec("UPDATE outbox SET attempt_count = 9, last_error = 'timeout' WHERE client_event_id = " + sq(id(201)));
    raw().exec("UPDATE outbox SET attempt_count = 10, last_error = 'gone' WHERE client_event_id = " + sq(id(202)));
    EXPECT_EQ(page(), (std::vector{unsent(id(201), "nine", kPageSecond, false, "timeout"), unsent(id(202), "ten", kPageSecond + 1, true, "gone")}));
}

TEST_F(MessagePageTest, EditsAndDeletesApplyOnlyFromTheSenderAndOnlyBackwards) {
    deliver(1, id(101), kPeer, "text", "original", kPageSecond);
    deliver(2, id(102), kMe, "text", "mine", kPageSecond + 1000);
    deliver(3, id(103), kPeer, "edit", edit_of(id(101), "  fixed  "), kPageSecond + 2000);   // applies, trimmed
    deliver(4, id(104), kPeer, "edit", edit_of(id(102), "hijack"), kPageSecond + 3000);      // another device's message
    deliver(5, id(105), kPeer, "delete", R"({"target":")" + id(107).to_string() + R"("})", kPageSecond + 4000);  // target later
    deliver(6, id(106), kPeer, "edit", edit_of(id(101), std::string(4097, 'x')), kPageSecond + 5000);  // too long
    deliver(7, id(107), kPeer, "text", "to delete", kPageSecond + 6000);
    deliver(8, id(108), kPeer, "delete", R"({"target":")" + id(107).to_string() + R"("})", kPageSecond + 7000);
    deliver(9, id(109), kPeer, "edit", "not json", kPageSecond + 8000);
    deliver(10, id(110), kPeer, "edit", edit_of(id(101), "   "), kPageSecond + 9000);
    ASSERT_OK(enqueue_pending_plaintext(store(), id(200), kConv, "edit", to_bytes(edit_of(id(102), "mine v2")), kPageSecond + 10000));

    auto first = delivered(id(101), kPeer, "fixed", kPageSecond, 1);
    first.raw_body = to_bytes("original");
    first.edited = true;
    first.edited_at_ms = kPageSecond + 2000;
    auto own = delivered(id(102), kMe, "mine v2", kPageSecond + 1000, 2);
    own.raw_body = to_bytes("mine");
    own.edited = true;
    own.edited_at_ms = kPageSecond + 10000;
    own.pending = true;  // its edit is not delivered yet
    EXPECT_EQ(page(), (std::vector{first, own}));
    // The edit's target is older than the page: no trace of the edit.
    auto recent = page(1);
    EXPECT_TRUE(recent.empty());
}

// Many edits on one page: the last one wins, and nothing reaches a message once it is deleted or
// an edit event itself.
TEST_F(MessagePageTest, LaterEditsWinAndDeletedMessagesStayGone) {
    deliver(1, id(101), kPeer, "text", "keep", kPageSecond);
    deliver(2, id(102), kPeer, "text", "gone", kPageSecond + 1000);
    std::uint64_t seq = 3;
    for (int i = 1; i <= 40; ++i)
        deliver(seq++, id(200 + i), kPeer, "edit", edit_of(id(101), "v" + std::to_string(i)), kPageSecond + 2000 + i);
    deliver(seq++, id(300), kPeer, "delete", R"({"target":")" + id(102).to_string() + R"("})", kPageSecond + 3000);
    deliver(seq++, id(301), kPeer, "edit", edit_of(id(102), "back"), kPageSecond + 3001);
    deliver(seq++, id(302), kPeer, "delete", R"({"target":")" + id(201).to_string() + R"("})", kPageSecond + 3002);
    auto kept = delivered(id(101), kPeer, "v40", kPageSecond, 1);
    kept.raw_body = to_bytes("keep");
    kept.edited = true;
    kept.edited_at_ms = kPageSecond + 2000;  // whole seconds
    EXPECT_EQ(page(), (std::vector{kept}));
}

// Paging back one older page at a time ends where one page of the whole history does: edits and
// deletions delivered after a page still reach its rows, and only from their sender.
TEST_F(MessagePageTest, OlderPagesAddUpToTheWholeHistory) {
    const auto del = [](const Uuid& target) { return R"({"target":")" + target.to_string() + R"("})"; };
    std::uint64_t seq = 1;
    for (int i = 1; i <= 12; ++i)
        deliver(seq++, id(100 + i), i % 3 ? kPeer : kMe, "text", "m" + std::to_string(i), kPageSecond + i * 1000);
    deliver(seq++, id(201), kPeer, "edit", edit_of(id(101), "first, fixed"), kPageSecond + 20000);
    deliver(seq++, id(202), kPeer, "delete", del(id(102)), kPageSecond + 21000);
    deliver(seq++, id(203), kPeer, "edit", edit_of(id(103), "not the sender's"), kPageSecond + 22000);  // 103 is mine
    for (int i = 13; i <= 16; ++i) deliver(seq++, id(100 + i), kPeer, "text", "m" + std::to_string(i), kPageSecond + 22000 + i);
    deliver(seq++, id(204), kPeer, "edit", edit_of(id(104), "fourth, fixed"), kPageSecond + 30000);
    ASSERT_OK(enqueue_pending_plaintext(store(), id(300), kConv, "text", to_bytes("unsent"), kPageSecond + 40000));
    const auto whole = page(1000);

    struct Case {
        std::size_t first, step;
    };
    for (const Case c : {Case{1, 1}, Case{2, 3}, Case{5, 50}, Case{0, 4}}) {
        SCOPED_TRACE("first page " + std::to_string(c.first) + ", pages of " + std::to_string(c.step));
        std::vector<LocalMessage> rows = page(c.first);
        for (int pages = 0; pages < 100; ++pages) {
            std::optional<std::int64_t> oldest;
            for (const auto& m : rows)
                if (m.server_sequence) oldest = std::min(oldest.value_or(*m.server_sequence), *m.server_sequence);
            auto older = load_older_message_page(store(), kConv, kMe, oldest.value_or(std::int64_t{1} << 62), c.step);
            ASSERT_OK(older);
            if (older->empty()) break;
            for (const auto& m : *older) EXPECT_FALSE(m.pending) << "unsent rows are on the newest page only";
            rows.insert(rows.begin(), older->begin(), older->end());
        }
        EXPECT_EQ(rows, whole);
    }
    ASSERT_EQ(whole.size(), 16u);  // 102 deleted, the changes folded in, the unsent row last
    EXPECT_EQ(whole.front().body, plain_text("first, fixed"));
    EXPECT_EQ(whole[2].body, plain_text("fourth, fixed"));
    EXPECT_EQ(whole[1].body, plain_text("m3"));
}

TEST_F(MessagePageTest, DeliveredOrderWinsOverTimestampsAndUnsentSlotInByTime) {
    deliver(1, id(101), kPeer, "text", "a", kPageSecond + 5000);
    deliver(2, id(102), kPeer, "text", "b", kPageSecond + 1000);  // clock went back: stays after a
    deliver(3, id(103), kPeer, "text", "c", kPageSecond + 9000);
    ASSERT_OK(enqueue_pending_plaintext(store(), id(202), kConv, "text", to_bytes("p2"), kPageSecond + 6000));
    raw().exec("UPDATE pending_plaintext_messages SET created_at_ms = " + std::to_string(kPageSecond + 6000));
    ASSERT_OK(enqueue_pending_plaintext(store(), id(201), kConv, "text", to_bytes("p1"), kPageSecond + 6000));
    raw().exec("UPDATE pending_plaintext_messages SET created_at_ms = " + std::to_string(kPageSecond + 6000));
    // a delivered event with a negative sequence orders like an unsent item
    raw().exec("INSERT INTO cached_events VALUES (-4, " + sq(kConv) + ", " + sq(kPeer) + ", " + sq(id(104)) +
               ", 'saved.local.v1', CAST('neg' AS BLOB), '2023-11-14T22:13:25Z')");
    auto neg = delivered(id(104), kPeer, "neg", kPageSecond + 5000, 0);
    neg.server_sequence.reset();
    EXPECT_EQ(page(), (std::vector{delivered(id(101), kPeer, "a", kPageSecond + 5000, 1), delivered(id(102), kPeer, "b", kPageSecond + 1000, 2),
                                   neg, unsent(id(201), "p1", kPageSecond + 6000), unsent(id(202), "p2", kPageSecond + 6000),
                                   delivered(id(103), kPeer, "c", kPageSecond + 9000, 3)}));
}

// A row that failed for good stays where it was typed, above the own messages typed after it
// that went out in the same second as those before it.
TEST_F(MessagePageTest, AFailedOwnRowStaysAboveOwnMessagesTypedAfterIt) {
    ASSERT_OK(put_outbox(store(), id(10), kConv, kPageSecond + 100, "text", "первое"));
    ASSERT_OK(put_outbox(store(), id(11), kConv, kPageSecond + 150, "text", "не уйдёт"));
    raw().exec("UPDATE outbox SET attempt_count = 10 WHERE client_event_id = " + sq(id(11)));
    ASSERT_OK(put_outbox(store(), id(12), kConv, kPageSecond + 200, "text", "третье"));
    ASSERT_OK(mark_outbox_sent(store(), id(10), event(1, kConv, kMe, id(10), "message.olm.v1", "c", kPageSecond + 40000)));
    ASSERT_OK(mark_outbox_sent(store(), id(12), event(2, kConv, kMe, id(12), "message.olm.v1", "c", kPageSecond + 40000)));
    deliver(3, id(20), kPeer, "text", "ответ", kPageSecond + 40000);
    EXPECT_EQ(page(), (std::vector{delivered(id(10), kMe, "первое", kPageSecond + 40000, 1), unsent(id(11), "не уйдёт", kPageSecond + 150, true),
                                   delivered(id(12), kMe, "третье", kPageSecond + 40000, 2),
                                   delivered(id(20), kPeer, "ответ", kPageSecond + 40000, 3)}));
}

// Delivered times are kept to the second, so own messages that went out in the second the failed
// row was typed read as older than it: it still keeps its typed place, whether or not a later
// message went out in a later second.
TEST_F(MessagePageTest, AFailedOwnRowKeepsItsPlaceAmongMessagesSentInTheSecondItWasTyped) {
    ASSERT_OK(put_outbox(store(), id(6), kConv, kPageSecond + 100, "text", "m06"));
    ASSERT_OK(put_outbox(store(), id(7), kConv, kPageSecond + 300, "text", "m07"));
    raw().exec("UPDATE outbox SET attempt_count = 10 WHERE client_event_id = " + sq(id(7)));
    ASSERT_OK(put_outbox(store(), id(8), kConv, kPageSecond + 400, "text", "m08"));
    ASSERT_OK(put_outbox(store(), id(9), kConv, kPageSecond + 600, "text", "m09"));
    ASSERT_OK(mark_outbox_sent(store(), id(6), event(1, kConv, kMe, id(6), "message.olm.v1", "c", kPageSecond + 200)));
    ASSERT_OK(mark_outbox_sent(store(), id(8), event(2, kConv, kMe, id(8), "message.olm.v1", "c", kPageSecond + 500)));
    const auto bodies = [&] {
        std::vector<std::string> out;
        for (const auto& m : page()) out.push_back(m.body.detail);
        return out;
    };
    const std::vector<std::string> typed{"m06", "m07", "m08", "m09"};
    EXPECT_EQ(bodies(), typed) << "m09 still unsent";
    ASSERT_OK(mark_outbox_sent(store(), id(9), event(3, kConv, kMe, id(9), "message.olm.v1", "c", kPageSecond + 1200)));
    EXPECT_EQ(bodies(), typed) << "m09 sent in the next second";
}

// One event with a date that does not convert must not take the whole conversation down.
// An own message sent late (offline, retried, after a restart) shows at its delivery time; what
// was typed after it and is still unsent stays below it in typed order, and an item that failed
// for good before it keeps its own place.
TEST_F(MessagePageTest, OwnUnsentRowsStayBelowAnOwnMessageTypedBeforeThem) {
    ASSERT_OK(put_outbox(store(), id(10), kConv, kPageSecond + 50, "text", "раньше"));
    raw().exec("UPDATE outbox SET attempt_count = 10 WHERE client_event_id = " + sq(id(10)));
    ASSERT_OK(put_outbox(store(), id(11), kConv, kPageSecond + 100, "text", "вопрос"));
    ASSERT_OK(enqueue_pending_plaintext(store(), id(13), kConv, "text", to_bytes("ответ"), kPageSecond + 200));
    ASSERT_OK(enqueue_pending_plaintext(store(), id(12), kConv, "text", to_bytes("ещё"), kPageSecond + 200));  // kPageSecond + 201
    ASSERT_OK(mark_outbox_sent(store(), id(11), event(1, kConv, kMe, id(11), "message.olm.v1", "c", kPageSecond + 40000)));
    deliver(2, id(20), kPeer, "text", "привет", kPageSecond + 41000);
    EXPECT_EQ(page(), (std::vector{unsent(id(10), "раньше", kPageSecond + 50, true), delivered(id(11), kMe, "вопрос", kPageSecond + 40000, 1),
                                   unsent(id(13), "ответ", kPageSecond + 200), unsent(id(12), "ещё", kPageSecond + 201),
                                   delivered(id(20), kPeer, "привет", kPageSecond + 41000, 2)}));
}

TEST_F(MessagePageTest, UnconvertibleDateFallsBackToTheRunningTime) {
    deliver(1, id(101), kPeer, "text", "a", kPageSecond + 3000);
    deliver(2, id(102), kPeer, "text", "b", kPageSecond + 4000);
    raw().exec("UPDATE cached_events SET created_at = 'yesterday' WHERE server_sequence = 2");
    deliver(3, id(103), kPeer, "text", "c", kPageSecond + 6000);
    EXPECT_EQ(page(), (std::vector{delivered(id(101), kPeer, "a", kPageSecond + 3000, 1), delivered(id(102), kPeer, "b", kPageSecond + 3000, 2),
                                   delivered(id(103), kPeer, "c", kPageSecond + 6000, 3)}));
    raw().exec("UPDATE cached_events SET created_at = 'garbage' WHERE server_sequence = 1");
    EXPECT_EQ(page()[0].created_at_ms, kPageSecond + 6000);  // nothing before it: the first known time after it
}

// Page times equal SQLite's own unixepoch() for every stored form, the usual one and the odd ones.
TEST_F(MessagePageTest, StoredTimesConvertAsSqliteDoes) {
    const char* forms[] = {"2023-11-14T22:13:20+00:00",     "2023-11-14T22:13:20.999+00:00", "2024-02-29T23:59:59.001+00:00",
                           "2000-03-01T00:00:00+00:00",     "1970-01-01T00:00:00+00:00",     "9999-12-31T23:59:59.999+00:00",
                           "2023-02-29T10:00:00+00:00",     "2023-04-31T10:00:00+00:00",     "2023-11-14T22:13:20.9999995+00:00",
                           "2023-11-14T22:13:20.999999+00:00", "2023-11-14T24:00:00+00:00",  "2023-11-14T22:13:20Z",
                           "2023-11-14 22:13:20",           "2023-11-14T22:13:20+02:30",     "1969-12-31T23:59:59.500+00:00",
                           "0000-01-01T00:00:00+00:00",     "2023-13-01T00:00:00+00:00",     "2023-11-14T22:13:2x+00:00",
                           "2023-11-14T22:13:20.12+00:00",  "2023-11-14T22:13:20,123+00:00", "yesterday"};
    auto db = raw();
    std::vector<std::int64_t> expected;
    for (std::size_t i = 0; i < std::size(forms); ++i) {
        deliver(i + 1, id(static_cast<int>(101 + i)), kPeer, "text", "m", kPageSecond);
        db.exec("UPDATE cached_events SET created_at = '" + std::string(forms[i]) +
                "' WHERE server_sequence = " + std::to_string(i + 1));
        auto v = db.text("SELECT CAST(unixepoch('" + std::string(forms[i]) + "') AS INTEGER) * 1000");
        expected.push_back(v ? std::stoll(*v) : -1);
    }
    const auto rows = page();
    ASSERT_EQ(rows.size(), std::size(forms));
    for (const auto& m : rows) {
        const auto i = static_cast<std::size_t>(*m.server_sequence - 1);
        if (expected[i] != -1) {
            EXPECT_EQ(m.created_at_ms, expected[i]) << forms[i];
        }
    }
}

}  // namespace
}  // namespace quoralin::client_core::store::testing
