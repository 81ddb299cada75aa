// The upload pipeline and the downloads against the real local account server.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <sqlite3.h>
#include <thread>

#include <quoralin/crypto/content.hpp>
#include <quoralin/transfer/downloads.hpp>
#include <quoralin/records/content.hpp>
#include <quoralin/records/json.hpp>
#include <quoralin/store/queues.hpp>

#include "blob_body.hpp"
#include "media_support.hpp"

namespace {

using namespace std::chrono_literals;
using quoralin::testing::file_bytes;
using quoralin::testing::MediaPair;
using quoralin::testing::RecordingSleeper;
namespace cs = quoralin::client_core::store;
namespace cc = quoralin::client_core;
namespace rec = quoralin::records;

std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

struct Row {
    std::uint32_t attempts = 0;
    std::string state, last_error;
    bool exists = false;
};

Row row_of(const MediaPair& m, const cs::Uuid& id) {
    Row r;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(m.p.a.store().path().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT attempt_count, state, coalesce(last_error, '') FROM pending_upload_messages "
                           "WHERE client_event_id = ?1", -1, &st, nullptr);
    const auto text = id.to_string();
    sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) {
        r.exists = true;
        r.attempts = static_cast<std::uint32_t>(sqlite3_column_int(st, 0));
        r.state = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        r.last_error = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return r;
}

// A's own copy of the message once it is in the outbox: the attachment record.
rec::AttachmentContent sent_record(const MediaPair& m, const cs::Uuid& id) {
    for (const auto& msg : m.p.a.messages(m.p.chat))
        if (msg.client_event_id == id) {
            auto record = cc::read_attachment_content(text_of(msg.raw_body));
            if (record) return *record;
        }
    ADD_FAILURE() << "no attachment record for " << id.to_string();
    return {};
}

// The body is written around its ciphertext in place, and also around a blob sealed inside it,
// whose text then replaces its bytes where they lie (sizes about the encoder's 12 KiB slices); it
// must stay the record's own text.
TEST(MediaUpload, BlobBodyIsTheRecordsText) {
    const auto conversation = *rec::Uuid::parse("0123abcd-0000-4000-8000-00000000ffee");
    for (const std::size_t size : {0u, 1u, 2u, 3u, 4u, 1000u, 12287u, 12288u, 12289u, 24578u, 3u * 1024 * 1024 + 1}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> ciphertext(size);
        for (std::size_t i = 0; i < size; ++i) ciphertext[i] = static_cast<std::uint8_t>(i * 7 + 3);
        const auto expected = rec::write(rec::UploadBlobRequest::of(conversation, ciphertext));
        ASSERT_TRUE(expected);
        EXPECT_EQ(cc::blob_request_body(conversation, ciphertext), *expected);
        auto sealed = cc::sealed_blob_request_body(conversation, size, [&](std::span<std::uint8_t> room) {
            EXPECT_EQ(room.size(), size);
            std::copy(ciphertext.begin(), ciphertext.end(), room.begin());
            return quoralin::Status{};
        });
        ASSERT_TRUE(sealed);
        EXPECT_TRUE(*sealed == *expected);
    }
    auto refused = cc::sealed_blob_request_body(conversation, 10, [](std::span<std::uint8_t>) -> quoralin::Status {
        return quoralin::fail("disk said no");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "disk said no");
}

TEST(MediaUpload, WholeAndChunkedFilesReachThePeerByteForByte) {
    MediaPair m;
    struct Case {
        std::uint64_t size;
        std::size_t blobs;
    };
    const Case cases[] = {{1, 1}, {25165824, 1}, {25165825, 4}};
    for (const auto& c : cases) {
        const auto before = m.blob_count();
        const auto id = m.stage(c.size, static_cast<std::uint8_t>(c.size), "отчёт.bin");
        const auto original = file_bytes(m.staged_path(id));
        ASSERT_EQ(cc::upload_pending_media(m.client(), m.in_flight, m.now(), 8).value(), 1u) << c.size;
        EXPECT_EQ(m.blob_count() - before, c.blobs) << c.size;
        EXPECT_FALSE(std::filesystem::exists(m.staged_path(id)));
        EXPECT_EQ(m.flush_a(m.now()), 1u);
        const auto record = sent_record(m, id);
        EXPECT_EQ(record.chunks.size(), c.blobs == 1 ? 0u : c.blobs);
        if (c.blobs == 4) {
            EXPECT_EQ(record.chunks.back().plaintext_size, 1u);
        }
        ASSERT_TRUE(m.p.b.wait_until([&] {
            for (const auto& msg : m.p.b.messages(m.p.chat))
                if (msg.client_event_id == id && msg.content_kind == "attachment") return true;
            return false;
        })) << c.size;
        std::string body;
        for (const auto& msg : m.p.b.messages(m.p.chat))
            if (msg.client_event_id == id) body = text_of(msg.raw_body);
        auto got = cc::download_attachment(m.b_client(), body, m.p.chat, id);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(got->plaintext == original) << c.size;
        EXPECT_EQ(got->content.file_name, "отчёт.bin");
    }
}

// Blob faults one row at a time: the delays slept, what the row keeps, how many blobs went up.
TEST(MediaUpload, ScriptedBlobFaults) {
    MediaPair m;
    struct Case {
        const char* what;
        nlohmann::json script;
        std::vector<long long> delays;
        std::size_t completed;
        const char* last_error;  // the row's error after the pass; "" when it completed
    };
    const Case cases[] = {
        {"503 three times, then stored", {{"status", 503}, {"count", 3}}, {500, 1000, 2000}, 1, ""},
        {"429 is retried", {{"status", 429}, {"count", 1}}, {500}, 1, ""},
        {"400 is final", {{"status", 400}, {"count", 1}}, {}, 0, "blob upload rejected with HTTP 400"},
        {"always 500", {{"status", 500}, {"count", 8}}, {500, 1000, 2000, 4000, 8000, 10000, 10000}, 0,
         "blob server returned HTTP 500"},
        {"unreadable answer", {{"malformed", true}, {"count", 1}}, {}, 0, "decode blob upload response"},
    };
    for (const auto& c : cases) {
        const auto id = m.stage(100, 3);
        auto script = c.script;
        script["route"] = "POST /v1/blobs";
        m.p.server.fault(script);
        RecordingSleeper sleeper;
        EXPECT_EQ(cc::upload_pending_media(m.client(sleeper.sleeper()), m.in_flight, m.now(), 8).value(), c.completed)
            << c.what;
        EXPECT_EQ(sleeper.taken(), c.delays) << c.what;
        m.p.server.clear_faults();
        auto left = cs::pending_upload_staged_path(m.p.a.store(), id).value();
        EXPECT_EQ(left.has_value(), c.completed == 0) << c.what;
        if (c.completed == 0) {
            const auto row = row_of(m, id);
            EXPECT_EQ(row.last_error, c.last_error) << c.what;
            EXPECT_EQ(row.attempts, 1u) << c.what;
            EXPECT_EQ(row.state, "pending") << c.what;
            ASSERT_TRUE(cs::remove_pending_upload(m.p.a.store(), id));
        }
    }
}

// Every connection refused: eight attempts, 35.5 s of delays on the sleeper, then the row waits
// for the network without spending an attempt.
TEST(MediaUpload, RefusedConnectionsDeferTheRow) {
    MediaPair m;
    const auto id = m.stage(100);
    auto media = m.client();
    // Blobs go to a loopback port nobody listens on; the roster still comes from the server.
    auto closed = m.p.server.target();
    closed.origin = "https://127.0.0.1:9";
    auto blobs = cc::MediaSession::open(m.p.a.store(), closed, m.p.a.token(), m.p.a.device_id(), m.p.a.key());
    ASSERT_TRUE(blobs);
    media.blobs = &(*blobs)->general();
    RecordingSleeper sleeper;
    media.sleep = sleeper.sleeper();
    EXPECT_EQ(cc::upload_pending_media(media, m.in_flight, m.now(), 8).value(), 0u);
    const auto delays = sleeper.taken();
    EXPECT_EQ(delays, (std::vector<long long>{500, 1000, 2000, 4000, 8000, 10000, 10000}));
    const auto row = row_of(m, id);
    EXPECT_EQ(row.last_error, "offline; waiting for network");
    EXPECT_EQ(row.attempts, 0u);
    EXPECT_EQ(row.state, "pending");
    // Still due with no attempt spent: a later pass after the deferral uploads it.
    EXPECT_EQ(cc::upload_pending_media(m.client(), m.in_flight, m.now() + 1000, 8).value(), 0u);
    EXPECT_EQ(cc::upload_pending_media(m.client(), m.in_flight, m.now() + 6000, 8).value(), 1u);
}

// A row whose lease ran out while its upload still runs is claimed by a second pass, which
// leaves it alone: the file goes up once and one outbox event is written.
TEST(MediaUpload, SecondPassLeavesARowThatIsStillUploading) {
    MediaPair m;
    const auto id = m.stage(25165825, 9);  // four chunks
    // The first chunk's answer is slow, so the second pass starts in the middle of the upload.
    m.p.server.fault({{"route", "POST /v1/blobs"}, {"delay_ms", 1500}, {"count", 1}});
    const auto t0 = m.now();
    const auto before = m.blob_count();
    std::size_t first = 0;
    std::thread runner([&] { first = cc::upload_pending_media(m.client(), m.in_flight, t0, 8).value(); });
    std::this_thread::sleep_for(300ms);
    const auto second = cc::upload_pending_media(m.client(), m.in_flight, t0 + 31000, 8);  // lease expired
    runner.join();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 0u);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(m.blob_count() - before, 4u);
    EXPECT_FALSE(cs::pending_upload_staged_path(m.p.a.store(), id).value());
    EXPECT_TRUE(cs::outbox_item_status(m.p.a.store(), id).value());
}

// A row that failed after the server had acknowledged some of its blobs comes back after a pause
// longer than the server's grace, in which the sweep removed them: the resumed pass sends those
// blobs again, so the record names only blobs the server holds and the peer gets the whole file.
TEST(MediaUpload, ResumedAfterTheBlobSweepSendsTheKeptBlobsAgain) {
    MediaPair m;
    constexpr std::int64_t kEightDays = 8LL * 24 * 3600 * 1000;
    struct Case {
        const char* what;
        std::uint64_t size;
        nlohmann::json fault;  // fails the row after `swept` blobs were acknowledged
        int swept;
        std::size_t blobs;  // blobs the message names
    };
    const Case cases[] = {
        {"whole file, refused at the hand-off", 3000,
         {{"route", "GET /v2/conversations/{id}/delivery-roster"}, {"status", 400}, {"count", 1}, {"after", 1}}, 1, 1},
        {"four chunks, the third refused", 25165825,
         {{"route", "POST /v1/blobs"}, {"status", 400}, {"count", 1}, {"after", 2}}, 2, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto id = m.stage(c.size, 8);
        const auto original = file_bytes(m.staged_path(id));
        m.p.server.fault(c.fault);
        const auto t0 = m.now();
        EXPECT_EQ(cc::upload_pending_media(m.client(), m.in_flight, t0, 8).value(), 0u);
        m.p.server.clear_faults();
        ASSERT_EQ(row_of(m, id).attempts, 1u);
        EXPECT_EQ(m.sweep_blobs(t0 + kEightDays), c.swept);

        const auto held = m.blob_count();
        ASSERT_EQ(cc::upload_pending_media(m.client(), m.in_flight, t0 + 1000, 8).value(), 1u);
        EXPECT_EQ(m.blob_count() - held, c.blobs) << "every blob the record names is held, and no other";
        EXPECT_EQ(m.flush_a(m.now()), 1u);
        ASSERT_TRUE(m.p.b.wait_until([&] {
            for (const auto& msg : m.p.b.messages(m.p.chat))
                if (msg.client_event_id == id && msg.content_kind == "attachment") return true;
            return false;
        }));
        std::string body;
        for (const auto& msg : m.p.b.messages(m.p.chat))
            if (msg.client_event_id == id) body = text_of(msg.raw_body);
        auto got = cc::download_attachment(m.b_client(), body, m.p.chat, id);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(got->plaintext == original);
        EXPECT_EQ(m.sweep_blobs(m.now() + kEightDays), 0) << "the message names its blobs now";
    }
}

TEST(MediaUpload, RowsThatFailOnTheirOwn) {
    MediaPair m;
    struct Case {
        const char* what;
        std::function<cs::Uuid()> make;
        const char* error;
    };
    const Case cases[] = {
        {"bad name", [&] { return m.stage(10, 1, "tab\there"); }, "invalid attachment file name"},
        {"thumbnail too large",
         [&] {
             const auto id = cs::Uuid::random_v4();
             const auto path = m.staged_path(id);
             quoralin::testing::write_test_file(path, 10, 1);
             const std::string preview = R"({"thumbnail_mime":"image/png","thumbnail_data":")" +
                                         rec::base64_encode_unpadded(std::vector<std::uint8_t>(98305, 1)) + "\"}";
             EXPECT_TRUE(cs::enqueue_pending_upload(m.p.a.store(), id, m.p.chat, "attachment", path, "a.png",
                                                    "image/png", std::nullopt, cs::to_bytes(preview), m.now()));
             return id;
         },
         "attachment thumbnail must not exceed 96 KiB"},
    };
    std::vector<cs::Uuid> ids;
    for (const auto& c : cases) ids.push_back(c.make());
    const auto good = m.stage(10, 2);  // behind the failing rows, and still sent
    EXPECT_EQ(cc::upload_pending_media(m.client(), m.in_flight, m.now() + 1, 8).value(), 1u);
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(row_of(m, ids[i]).last_error, cases[i].error) << cases[i].what;
    EXPECT_FALSE(cs::pending_upload_staged_path(m.p.a.store(), good).value());
}

TEST(MediaDownload, FailuresAreNotRetried) {
    MediaPair m;
    const auto id = m.stage(25165825, 4);
    ASSERT_EQ(cc::upload_pending_media(m.client(), m.in_flight, m.now(), 8).value(), 1u);
    const auto record = sent_record(m, id);
    const auto text = rec::write(record).value();
    const rec::Uuid conv(m.p.chat.bytes()), event(id.bytes());
    m.p.server.fault({{"route", "GET /v1/blobs/{id}"}, {"status", 404}, {"count", 1}, {"after", 1}});
    auto cut = cc::download_attachment(m.b_client(), text, conv, event);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "blob download returned HTTP 404");
    m.p.server.clear_faults();
    EXPECT_EQ(cc::download_attachment(m.b_client(), "not json", conv, event).error().message(),
              "decode E2EE attachment metadata");
    auto huge = record;
    huge.plaintext_size = 1ull << 40;
    EXPECT_EQ(cc::download_attachment(m.b_client(), rec::write(huge).value(), conv, event).error().message(),
              "attachment chunk metadata binding mismatch");
    // Chunks sealed for a file one byte larger than they hold.
    rec::AttachmentContent short_total = record;
    short_total.plaintext_size = 21;
    short_total.chunks.clear();
    for (std::uint32_t k = 0; k < 2; ++k) {
        auto enc = quoralin::crypto::encrypt_attachment_chunk(std::vector<std::uint8_t>(10, 1), conv, event,
                                                              record.file_name, record.mime, 21, k, 2);
        ASSERT_TRUE(enc);
        auto blob = cc::upload_blob(m.client(), conv, enc->ciphertext);
        ASSERT_TRUE(blob) << blob.error().message();
        short_total.chunks.push_back(quoralin::crypto::attachment_chunk_content(std::move(*enc), blob->blob_id));
    }
    EXPECT_EQ(cc::download_attachment(m.b_client(), rec::write(short_total).value(), conv, event).error().message(),
              "attachment chunks do not match the declared file size");
    EXPECT_TRUE(cc::download_attachment(m.b_client(), text, conv, event));
}

}  // namespace
