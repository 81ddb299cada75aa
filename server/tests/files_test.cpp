// Blobs, the update manifest and installer, the invite command beside a serving server, the
// trust chain suffix, and every answer read back through the client's own records.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <map>
#include <set>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include <gtest/gtest.h>
#include <quoralin/records/encoding.hpp>
#include <quoralin/records/outbox.hpp>
#include <quoralin/records/session.hpp>
#include <quoralin/records/sync.hpp>
#include <quoralin/records/trust.hpp>
#include <quoralin/records/update.hpp>

#include "quoralin/device_trust/bytes.hpp"
#include "quoralin/primitives/sha256.hpp"
#include "quoralin/device_trust/transition.hpp"
#include "context.hpp"
#include "db.hpp"
#include "private_file.hpp"
#include "server_harness.hpp"
#include "tls.hpp"
#include "wire.hpp"

namespace quoralin::server::test {
namespace {

namespace rec = quoralin::records;

template <typename T>
T read_as(const Reply& r) {
    auto record = rec::parse<T>(r.body);
    EXPECT_TRUE(record.has_value()) << r.body.substr(0, 200) << " -> " << (record ? "" : record.error().full());
    return record ? *record : T{};
}

std::string upload_body(const std::string& conversation, const std::vector<std::uint8_t>& bytes) {
    return nlohmann::json{{"conversation_id", conversation}, {"ciphertext", rec::base64_encode_padded(bytes)}}.dump();
}

void write_file(const std::filesystem::path& path, const std::string& data) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

class ServerFiles : public ::testing::Test {
protected:
    void SetUp() override {
        a = h.activate("A");
        b = h.activate("B");
        c = h.activate("C");
        h.publish_identity(a);
        h.publish_identity(b);
        conversation = h.create_direct(a, b);
    }
    Harness h;
    Device a, b, c;
    std::string conversation;
};

TEST_F(ServerFiles, BlobRoundTripsExactBytesToMembersOnly) {
    // Every byte value, and the largest whole blob the client sends (24 MiB plus the AEAD tag).
    std::vector<std::uint8_t> small(256 * 3 + 1);
    for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> largest(24 * 1024 * 1024 + 16, 0xA5);
    largest.front() = 0;
    largest.back() = 0xFF;
    for (const auto* bytes : {&small, &largest}) {
        auto up = h.call("POST", "/v1/blobs", upload_body(conversation, *bytes), a.access_token, 20000ms);
        ASSERT_EQ(up.status, 201) << up.body.substr(0, 200);
        const auto answer = read_as<rec::UploadBlobResponse>(up);
        EXPECT_EQ(answer.ciphertext_size, bytes->size());
        const auto path = "/v1/blobs/" + answer.blob_id.to_string();
        for (const auto* member : {&a, &b}) {
            auto down = h.call("GET", path, "", member->access_token, 20000ms);
            ASSERT_EQ(down.status, 200);
            EXPECT_TRUE(down.body == std::string(bytes->begin(), bytes->end())) << "size " << down.body.size();
        }
        // Outside the conversation, without a token, or an unknown id: nothing is served.
        EXPECT_EQ(h.call("GET", path, "", c.access_token).status, 404);
        EXPECT_EQ(h.call("GET", path, "").status, 401);
    }
    EXPECT_EQ(h.call("GET", "/v1/blobs/" + new_uuid(), "", a.access_token).status, 404);
    EXPECT_EQ(h.call("GET", "/v1/blobs/not-a-uuid", "", a.access_token).status, 400);
    EXPECT_EQ(h.count_rows("blobs"), 2);
}

TEST_F(ServerFiles, BadOrOversizedUploadsStoreNothing) {
    const std::vector<std::uint8_t> one{1};
    struct Case {
        std::string body;
        std::string token;
        int status;
    };
    const std::vector<Case> cases = {
        {nlohmann::json{{"conversation_id", conversation}, {"ciphertext", "AQ"}}.dump(), a.access_token, 400},  // unpadded
        {nlohmann::json{{"conversation_id", conversation}, {"ciphertext", ""}}.dump(), a.access_token, 400},
        {nlohmann::json{{"conversation_id", conversation}, {"ciphertext", "-_=="}}.dump(), a.access_token, 400},
        {R"({"conversation_id":")" + conversation + R"(","ciphertext":"AQ==","ciphertext":"AQ=="})", a.access_token, 400},
        {nlohmann::json{{"conversation_id", "x"}, {"ciphertext", "AQ=="}}.dump(), a.access_token, 400},
        {upload_body(conversation, one), c.access_token, 404},  // not a member
        {upload_body(new_uuid(), one), a.access_token, 404},
        {upload_body(conversation, one), "", 401},
    };
    for (const auto& k : cases) EXPECT_EQ(h.call("POST", "/v1/blobs", k.body, k.token).status, k.status) << k.body;
    // One byte over the route's body limit is refused before the body is read, and one byte over
    // the largest blob the client sends is refused once decoded.
    auto big = h.call("POST", "/v1/blobs", std::string((25165840 + 2) / 3 * 4 + 1025, ' '), a.access_token, 20000ms);
    EXPECT_EQ(big.status, 413);
    const std::vector<std::uint8_t> over(25165841, 1);
    EXPECT_EQ(h.call("POST", "/v1/blobs", upload_body(conversation, over), a.access_token, 20000ms).status, 413);
    EXPECT_EQ(h.count_rows("blobs"), 0);
    EXPECT_FALSE(std::filesystem::exists(h.dir() / "blobs") && !std::filesystem::is_empty(h.dir() / "blobs"));
    // Unknown keys are skipped, as the records read them.
    auto extra = nlohmann::json::parse(upload_body(conversation, one));
    extra["file_name"] = "x";
    EXPECT_EQ(h.call("POST", "/v1/blobs", extra.dump(), a.access_token).status, 201);
}

// A big body without a valid token is refused on its headers: the answer comes while the client
// has sent no byte of the body, so the server holds none of it.
TEST_F(ServerFiles, UnauthenticatedBodiesAreRefusedBeforeTheyAreSent) {
    struct Case {
        const char* route;
        std::string authorization;
        const char* length;  // near the route's limit
    };
    const Case cases[] = {
        {"/v1/blobs", "", "33000000"},
        {"/v1/blobs", "Authorization: Bearer not-a-token\r\n", "33000000"},
        {"/v1/blobs", "Authorization: Basic " + a.access_token + "\r\n", "33000000"},
        {"/v2/events", "", "4000000"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& k = cases[i];
        SCOPED_TRACE(i);
        Connection c(h.port(), h.ca());
        const auto r = c.send_raw(std::string("POST ") + k.route +
                                  " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
                                  k.authorization + "Content-Length: " + k.length + "\r\n\r\n");
        EXPECT_EQ(r.status, 401) << r.body;
    }
    EXPECT_EQ(h.count_rows("blobs"), 0);
}

// A client that lost the answer sends the same ciphertext again: that is the blob already held.
// Only the same device in the same conversation is matched; other bytes are a blob of their own.
TEST_F(ServerFiles, TheSameCiphertextAgainIsTheBlobAlreadyHeld) {
    const std::vector<std::uint8_t> bytes(5000, 0x5A), other(5000, 0x5B);
    h.publish_identity(c);
    const auto with_c = h.create_direct(a, c);
    const auto upload = [&](const Device& who, const std::string& in, const std::vector<std::uint8_t>& body) {
        auto r = h.call("POST", "/v1/blobs", upload_body(in, body), who.access_token);
        EXPECT_EQ(r.status, 201) << r.body;
        return read_as<rec::UploadBlobResponse>(r).blob_id.to_string();
    };
    const auto first = upload(a, conversation, bytes);
    EXPECT_EQ(upload(a, conversation, bytes), first);
    const std::string distinct[] = {first, upload(b, conversation, bytes), upload(a, with_c, bytes),
                                    upload(a, conversation, other)};
    EXPECT_EQ(std::set<std::string>(std::begin(distinct), std::end(distinct)).size(), 4u);
    EXPECT_EQ(h.count_rows("blobs"), 4);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(h.dir() / "blobs"), std::filesystem::directory_iterator()), 4);
    auto down = h.call("GET", "/v1/blobs/" + first, "", b.access_token);
    EXPECT_EQ(down.body, std::string(bytes.begin(), bytes.end()));
}

// What the server flushes to the disk, in order, while the test's sync stands in for fsync: each
// file with the size it had when flushed, a folder as "folder".
struct Flushes {
    static inline std::mutex mutex;
    static inline std::vector<std::pair<std::filesystem::path, std::string>> seen;
    static inline bool fail = false;
    static int record(int fd, const std::filesystem::path& path) {
        struct stat st {};
        ::fstat(fd, &st);
        std::lock_guard lock(mutex);
        seen.emplace_back(path, S_ISDIR(st.st_mode) ? "folder" : std::to_string(st.st_size));
        if (fail) {
            errno = EIO;
            return -1;
        }
        return 0;
    }
    static std::vector<std::pair<std::filesystem::path, std::string>> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    }
    static void fail_from_now() {
        std::lock_guard lock(mutex);
        fail = true;
    }
    Flushes() {
        taken();
        set_sync_call(&record);
    }
    ~Flushes() {
        set_sync_call(nullptr);
        std::lock_guard lock(mutex);
        fail = false;
    }
};

// A blob counts as held (a row, an answer) only once its whole file and the folder entry naming it
// are on the disk; one the disk does not take is refused and leaves nothing behind. The blob the
// server already holds is answered without writing anything again.
TEST_F(ServerFiles, ABlobIsOnTheDiskBeforeItCountsAsHeld) {
    Flushes flushes;
    const std::vector<std::uint8_t> bytes(70000, 0x33);
    auto up = h.call("POST", "/v1/blobs", upload_body(conversation, bytes), a.access_token);
    ASSERT_EQ(up.status, 201) << up.body;
    const auto id = read_as<rec::UploadBlobResponse>(up).blob_id.to_string();
    const auto blobs = h.dir() / "blobs";
    const std::vector<std::pair<std::filesystem::path, std::string>> expected{{blobs / (id + ".part"), "70000"},
                                                                              {blobs, "folder"}};
    EXPECT_EQ(Flushes::taken(), expected);
    EXPECT_EQ(std::filesystem::file_size(blobs / id), bytes.size());

    EXPECT_EQ(h.call("POST", "/v1/blobs", upload_body(conversation, bytes), a.access_token).status, 201);
    EXPECT_TRUE(Flushes::taken().empty());

    Flushes::fail_from_now();
    auto refused = h.call("POST", "/v1/blobs", upload_body(conversation, std::vector<std::uint8_t>(500, 7)),
                          a.access_token);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(h.count_rows("blobs"), 1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(blobs), std::filesystem::directory_iterator()), 1);
}

// A data folder of an earlier build: its blobs keep their rows and gain the digest column.
TEST(ServerBlobSchema, EarlierBlobTablesGainTheDigest) {
    const auto dir = std::filesystem::temp_directory_path() / ("quoralin-server-schema-" + new_uuid());
    std::filesystem::create_directories(dir);
    {
        Db db(dir / "server.sqlite3");
        db.exec("CREATE TABLE blobs(blob_id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, "
                "owner_device_id TEXT NOT NULL, size INTEGER NOT NULL, created_at_ms INTEGER NOT NULL);"
                "INSERT INTO blobs VALUES('b', 'c', 'd', 3, 4);");
        create_schema(db);
        create_schema(db);  // every start
        Stmt q(db, "SELECT blob_id, ciphertext_sha256 IS NULL FROM blobs");
        ASSERT_TRUE(q.step());
        EXPECT_EQ(q.text(0), "b");
        EXPECT_EQ(q.i64(1), 1);
    }
    std::filesystem::remove_all(dir);
}

// A client that asks to be told before it sends its body hears "100 Continue" at once when the
// headers are acceptable, and the final refusal instead when they are not.
TEST_F(ServerFiles, ExpectContinueIsAnsweredOnTheHeaders) {
    const std::string body = upload_body(conversation, {1, 2, 3});
    const std::string length = std::to_string(body.size());
    const std::string bearer = "Authorization: Bearer " + a.access_token + "\r\n";
    const auto headers = [&](const char* version, const std::string& authorization, const std::string& expect,
                             const std::string& declared) {
        return std::string("POST /v1/blobs ") + version + "\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
               authorization + "Expect: " + expect + "\r\nContent-Length: " + declared + "\r\n\r\n";
    };
    struct Case {
        const char* what;
        std::string authorization;
        const char* expect;
        std::string length;
        int first;
    };
    const Case cases[] = {
        {"acceptable", bearer, "100-continue", length, 100},
        {"other letter case", bearer, "100-Continue", length, 100},
        {"no token", "", "100-continue", length, 401},
        {"over the route's limit", bearer, "100-continue", "40000000", 413},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Connection c(h.port(), h.ca());
        EXPECT_EQ(c.send_raw(headers("HTTP/1.1", k.authorization, k.expect, k.length), 2000ms).status, k.first);
        if (k.first == 100) {
            EXPECT_EQ(c.send_raw(body).status, 201);
        }
    }
    // HTTP/1.0 knows no interim answers: its client sends the body with the headers.
    Connection old(h.port(), h.ca());
    EXPECT_EQ(old.send_raw(headers("HTTP/1.0", bearer, "100-continue", length) + body).status, 201);
    // The same bytes from the same device into one conversation each time: one blob.
    EXPECT_EQ(h.count_rows("blobs"), 1);
}

// What no message of its uploader can name goes once the grace is over: a blob its uploader sent
// no event after in the conversation, and a file in the blob folder without a row. A blob a later
// event of its uploader follows stays, as does everything younger than the grace.
TEST(ServerBlobSweep, BlobsNoEventFollowsGoOnceTheGraceIsOver) {
    Config config;
    config.blob_grace_s = 600;
    Harness h(config);
    const Device a = h.activate("A"), b = h.activate("B");
    h.publish_identity(a);
    h.publish_identity(b);
    const auto conversation = h.create_direct(a, b);
    const auto upload = [&](const Device& who, std::uint8_t fill) {
        auto r = h.call("POST", "/v1/blobs", upload_body(conversation, std::vector<std::uint8_t>(1000, fill)),
                        who.access_token);
        EXPECT_EQ(r.status, 201) << r.body;
        return read_as<rec::UploadBlobResponse>(r).blob_id.to_string();
    };
    const auto start = now_ms();
    const auto sent_with_message = upload(a, 1);
    ASSERT_LT(h.send_event(a, conversation, new_uuid(), b.device_id, "AAAA").status, 300);
    const auto never_sent = upload(b, 2);      // its uploader sent nothing into the conversation
    const auto after_message = upload(a, 3);   // no event of a followed it
    // Left by an interrupted write and by a crash before the row, ten seconds ago.
    const auto blobs = h.dir() / "blobs";
    const std::vector<std::filesystem::path> strays{blobs / (new_uuid() + ".part"), blobs / new_uuid()};
    for (const auto& path : strays) {
        write_file(path, "partial");
        std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::seconds(10));
    }
    const auto sweep = [&](std::int64_t at) {
        auto r = h.call("POST", "/test/sweep-blobs", nlohmann::json{{"now_ms", at}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? r.json()["removed"].get<int>() : -1;
    };
    const auto fetch = [&](const std::string& id) { return h.call("GET", "/v1/blobs/" + id, "", b.access_token); };

    EXPECT_EQ(sweep(start + 500 * 1000), 0) << "nothing is older than the grace yet";
    EXPECT_EQ(h.count_rows("blobs"), 3);
    EXPECT_EQ(sweep(now_ms() + 601 * 1000), 4);
    EXPECT_EQ(fetch(never_sent).status, 404);
    EXPECT_EQ(fetch(after_message).status, 404);
    for (const auto& path : strays) EXPECT_FALSE(std::filesystem::exists(path)) << path;
    const auto kept = fetch(sent_with_message);
    EXPECT_EQ(kept.status, 200);
    EXPECT_EQ(kept.body, std::string(1000, '\x01'));
    EXPECT_EQ(h.count_rows("blobs"), 1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(blobs), std::filesystem::directory_iterator()), 1);
    EXPECT_EQ(sweep(now_ms() + 100LL * 24 * 3600 * 1000), 0) << "a named blob stays for good";
}

// A blob sent again after a long pause (an upload resumed days later) is the one already held,
// and its grace starts again: the message that names it still has the whole grace to come, while
// an aged blob nobody sent again goes.
TEST(ServerBlobSweep, ABlobSentAgainStartsItsGraceAnew) {
    Config config;
    config.blob_grace_s = 600;
    Harness h(config);
    const Device a = h.activate("A"), b = h.activate("B");
    h.publish_identity(a);
    h.publish_identity(b);
    const auto conversation = h.create_direct(a, b);
    const auto upload = [&](std::uint8_t fill) {
        auto r = h.call("POST", "/v1/blobs", upload_body(conversation, std::vector<std::uint8_t>(1000, fill)),
                        a.access_token);
        EXPECT_EQ(r.status, 201) << r.body;
        return read_as<rec::UploadBlobResponse>(r).blob_id.to_string();
    };
    const auto resent = upload(1), left = upload(2);
    {
        Db db(h.dir() / "server.sqlite3");
        Stmt(db, "UPDATE blobs SET created_at_ms = created_at_ms - 601000").run();
    }
    EXPECT_EQ(upload(1), resent);
    auto r = h.call("POST", "/test/sweep-blobs", nlohmann::json{{"now_ms", now_ms()}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["removed"].get<int>(), 1);
    EXPECT_EQ(h.call("GET", "/v1/blobs/" + resent, "", b.access_token).status, 200);
    EXPECT_EQ(h.call("GET", "/v1/blobs/" + left, "", b.access_token).status, 404);
}

TEST(ServerBlobSweep, TheServerSweepsOnItsOwn) {
    Config config;
    config.blob_grace_s = 0;
    config.blob_sweep_interval_ms = 50;
    Harness h(config, false);
    const Device a = h.activate("A"), b = h.activate("B");
    h.publish_identity(a);
    h.publish_identity(b);
    const auto conversation = h.create_direct(a, b);
    auto up = h.call("POST", "/v1/blobs", upload_body(conversation, {1, 2, 3}), b.access_token);
    ASSERT_EQ(up.status, 201) << up.body;
    const auto path = "/v1/blobs/" + read_as<rec::UploadBlobResponse>(up).blob_id.to_string();
    int status = 200;
    // A deadline, not a count of tries: on a busy machine each call takes longer than the sweep's period.
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         status == 200 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(50ms);
        status = h.call("GET", path, "", a.access_token).status;
    }
    EXPECT_EQ(status, 404);
    EXPECT_EQ(h.count_rows("blobs"), 0);
}

TEST(ServerUpdates, ManifestAndInstallerComeFromTheUpdatesFolder) {
    Harness h;
    EXPECT_EQ(h.call("GET", "/windows-update.json").status, 404);
    const std::string url = "https://localhost:8443/downloads/Quoralin-0.2.35-windows-x86_64-setup.exe";
    write_file(h.dir() / "updates" / "windows-update.json",
               R"({ "sha256": "ab", "installerUrl": ")" + url + R"(", "version": "0.2.35", "notes": [1] })");
    auto manifest = h.call("GET", "/windows-update.json");
    ASSERT_EQ(manifest.status, 200);
    EXPECT_EQ(manifest.body, R"({"version":"0.2.35","installerUrl":")" + url + R"(","sha256":"ab"})");

    std::string installer(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>(i % 251);
    write_file(h.dir() / "updates" / "downloads" / "Quoralin-0.2.35-windows-x86_64-setup.exe", installer);
    write_file(h.dir() / "secret.txt", "no");
    auto download = h.call("GET", "/downloads/Quoralin-0.2.35-windows-x86_64-setup.exe", "", "", 10000ms);
    ASSERT_EQ(download.status, 200);
    EXPECT_TRUE(download.body == installer);
    for (const char* target : {"/downloads/missing.exe", "/downloads/..%2F..%2Fsecret.txt", "/downloads/%2e%2e",
                               "/downloads/.hidden", "/downloads/a/b", "/downloads/../secret.txt"})
        EXPECT_EQ(h.call("GET", target).status, 404) << target;

    // A broken manifest is never handed to a client.
    write_file(h.dir() / "updates" / "windows-update.json", R"({"version":"0.2.36"})");
    auto broken = h.call("GET", "/windows-update.json");
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(read_as<rec::SyncErrorResponse>(broken).code, "manifest_invalid");
}

TEST(ServerSpeechDownloads, ServedOnlyAsConfiguredAndWithTheirDigests) {
    const auto files = std::filesystem::temp_directory_path() / ("quoralin-server-asr-" + std::to_string(::getpid()));
    std::string model(5 * 1024 * 1024 + 3, '\0');
    for (std::size_t i = 0; i < model.size(); ++i) model[i] = static_cast<char>(i % 253);
    const std::string archive = "PK\x03\x04 an engine archive";
    write_file(files / "model.bin", model);
    write_file(files / "engine.zip", archive);
    auto hex = [](const std::string& bytes) {
        return records::hex_encode(primitives::sha256(device_trust::as_bytes(bytes)));
    };
    {
        Harness none;
        for (const char* target : {"/asr/ggml-tiny.bin", "/asr/whisper-bin-x64.zip"})
            EXPECT_EQ(none.call("GET", target).status, 404) << target;
    }
    Config config;
    // Either letter case names the same digest.
    std::string upper = hex(model);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    config.asr_model = Config::Download{files / "model.bin", upper};
    config.asr_engine = Config::Download{files / "engine.zip", hex(archive)};
    {
        Harness h(config);
        auto got = h.call("GET", "/asr/ggml-tiny.bin", "", "", 10000ms);
        ASSERT_EQ(got.status, 200);
        EXPECT_TRUE(got.body == model);
        EXPECT_EQ(h.call("GET", "/asr/whisper-bin-x64.zip").body, archive);
        for (const char* target : {"/asr/model.bin", "/asr/../engine.zip", "/asr/", "/asr/ggml-tiny.bin/x"})
            EXPECT_EQ(h.call("GET", target).status, 404) << target;
    }
    // A file that is not what the digest says is never offered: the server does not start.
    config.asr_engine->sha256 = hex("another archive");
    EXPECT_THROW(Harness{config}, std::runtime_error);
    config.asr_engine->file = files / "missing.zip";
    EXPECT_THROW(Harness{config}, std::runtime_error);
    std::filesystem::remove_all(files);
}

// Runs the real executable; returns its exit status and what it printed.
std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) return {-1, out};
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(ServerInvite, CommandIssuesInvitesWhileTheServerServes) {
    Harness h;
    const std::string command = std::string(QUORALIN_SERVER_EXE) + " invite --data " + h.dir().string();
    std::vector<std::string> tokens;
    for (int i = 0; i < 2; ++i) {
        auto [status, out] = run(command);
        ASSERT_EQ(status, 0);
        ASSERT_FALSE(out.empty());
        ASSERT_EQ(out.back(), '\n');
        out.pop_back();
        EXPECT_EQ(out.find_first_of(" \n"), std::string::npos) << out;
        tokens.push_back(out);
    }
    EXPECT_NE(tokens[0], tokens[1]);
    auto activate = [&](const std::string& token) {
        return h.call("POST", "/v1/activate",
                      nlohmann::json{{"invite_token", token}, {"display_name", "D"},
                                     {"device_public_key", std::vector<int>(32, 3)}}
                          .dump());
    };
    for (const auto& token : tokens) {
        auto r = activate(token);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(h.call("GET", "/v2/conversations", "", read_as<rec::ActivateResponse>(r).access_token).status, 200);
        EXPECT_EQ(activate(token).status, 401);
    }
    EXPECT_EQ(run(std::string(QUORALIN_SERVER_EXE) + " invite").first, 2);
}

// `serve` on a folder that does not exist yet makes it, owner-only, and every file it writes
// there is owner-only from the start (the certificates alone are public).
TEST(ServerServe, NewDataFolderAndItsFilesAreOwnerOnly) {
    Harness h;  // only for a fresh temporary folder
    const auto dir = h.dir() / "new" / "data";
    const std::string d = dir.string();
    const std::string script = "d='" + d + "'; '" + std::string(QUORALIN_SERVER_EXE) +
                               "' serve --data \"$d\" --port 0 >/dev/null & p=$!; "
                               "for i in $(seq 300); do [ -e \"$d/ca.pem\" ] && break; sleep 0.05; done; "
                               "stat -c '%n %a' \"$d\" \"$d\"/server.sqlite3* \"$d\"/*.key \"$d\"/*.pem; "
                               "kill $p; wait $p";
    const std::string out = run(script).second;
    std::map<std::string, std::string> modes;
    std::istringstream lines(out);
    for (std::string name, mode; lines >> name >> mode;) modes[std::filesystem::path(name).filename().string()] = mode;
    EXPECT_EQ(modes["data"], "700") << out;
    for (const char* secret : {"server.sqlite3", "server.sqlite3-wal", "server.key", "ca.key"})
        EXPECT_EQ(modes[secret], "600") << secret << "\n" << out;
    EXPECT_EQ(modes["ca.pem"], "644") << out;
}

unsigned mode_of(const std::filesystem::path& path) {
    return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 07777;
}

// A data folder that already exists and is open to others is made owner-only, by `serve` and by
// `invite`; a folder shared through the sticky bit is no folder of the server's own.
TEST(ServerServe, AnExistingDataFolderIsMadeOwnerOnly) {
    Harness h;  // only for a fresh temporary folder
    const auto in_process = h.dir() / "in-process";
    std::filesystem::create_directories(in_process);
    std::filesystem::permissions(in_process, std::filesystem::perms(0755));
    {
        Config c;
        c.data_dir = in_process;
        c.port = 0;
        Server server(c);
    }
    EXPECT_EQ(mode_of(in_process), 0700u);

    for (const unsigned mode : {0755u, 0750u, 0705u, 0777u, 0700u}) {
        SCOPED_TRACE(mode);
        const auto dir = h.dir() / ("existing-" + std::to_string(mode));
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms(mode));
        EXPECT_EQ(run(std::string(QUORALIN_SERVER_EXE) + " invite --data " + dir.string()).first, 0);
        EXPECT_EQ(mode_of(dir), 0700u);
    }

    const auto shared = h.dir() / "shared";
    std::filesystem::create_directories(shared);
    std::filesystem::permissions(shared, std::filesystem::perms(01777));
    const auto [status, out] = run("{ " + std::string(QUORALIN_SERVER_EXE) + " invite --data " + shared.string() + " 2>&1; }");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "quoralin-server: the folder " + shared.string() +
                       " is shared with other users (mode 1777); give the server a folder of its own\n");
    EXPECT_EQ(mode_of(shared), 01777u);
    EXPECT_FALSE(std::filesystem::exists(shared / "server.sqlite3"));
}

// The relay's shared secret is read only from a file no other user can read or change.
TEST(ServerServe, ATurnSecretFileOpenToOthersIsRefused) {
    Harness h;  // only for a fresh temporary folder
    const auto secret = h.dir() / "turn-secret";
    write_file(secret, "relay-shared-secret\n");
    const std::string serve = std::string(QUORALIN_SERVER_EXE) + " serve --data " + (h.dir() / "data").string() +
                              " --port 0 --turn-url turn:127.0.0.1:3478 --turn-secret-file " + secret.string();
    for (const unsigned mode : {0644u, 0640u, 0604u, 0620u, 0602u}) {
        SCOPED_TRACE(mode);
        std::filesystem::permissions(secret, std::filesystem::perms(mode));
        // Bounded, so a server that takes the file anyway ends the case instead of serving on.
        const auto [status, out] = run("{ timeout 20 " + serve + " 2>&1; }");
        EXPECT_EQ(status, 2);
        char shown[8];
        std::snprintf(shown, sizeof shown, "%04o", mode);
        EXPECT_EQ(out.substr(0, out.find('\n')), "the TURN secret file " + secret.string() +
                                                      " is open to other users (mode " + shown +
                                                      "); make it readable by its owner only, e.g. chmod 600 " +
                                                      secret.string());
        EXPECT_FALSE(std::filesystem::exists(h.dir() / "data")) << "nothing may start on a refused secret";
    }
    // Owner-only, the server starts with it.
    for (const unsigned mode : {0600u, 0400u}) {
        SCOPED_TRACE(mode);
        std::filesystem::permissions(secret, std::filesystem::perms(mode));
        const std::string said = (h.dir() / "said").string();
        const auto [status, out] = run(serve + " >'" + said + "' & p=$!; for i in $(seq 300); do grep -q listening '" +
                                       said + "' && break; sleep 0.05; done; kill $p; wait $p; cat '" + said + "'");
        EXPECT_NE(out.find("quoralin-server listening on https://localhost:"), std::string::npos) << out;
    }
}

// A certificate the disk refuses stops the set-up at once, and the set is left incomplete, so the
// next start makes it again instead of serving what was never written.
TEST(ServerServe, CertificatesThatCannotBeWrittenStopTheSetUp) {
    Harness h;  // only for a fresh temporary folder
    const auto dir = h.dir() / "tls";
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink("/dev/full", dir / "server.pem");
    try {
        quoralin::server::ensure_certificates(dir);
        ADD_FAILURE() << "a certificate the disk refused was taken as written";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "certificate set-up failed: writing a certificate");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "ca.pem")) << "the set must not look complete";
}

TEST_F(ServerFiles, TrustChainAnswersTheWholeSuffixWithTheHead) {
    auto trust = [&](const std::string& query) { return h.call("GET", "/v2/account/trust" + query, "", a.access_token); };
    auto devices = h.call("GET", "/v2/account/devices", "", a.access_token);
    ASSERT_EQ(devices.status, 200);
    const auto list = read_as<rec::DevicesResponse>(devices);
    ASSERT_EQ(list.devices.size(), 1u);
    EXPECT_TRUE(list.devices[0].current);
    EXPECT_EQ(list.devices[0].state, rec::AccountDeviceState::active);

    const auto full = read_as<rec::TrustResponse>(trust("?after_sequence=0"));
    EXPECT_EQ(full.account_id.to_string(), a.user_id);
    EXPECT_EQ(full.sequence, 1u);
    EXPECT_EQ(full.head_hash, list.trust.head_hash);
    ASSERT_EQ(full.transitions.size(), 1u);
    auto body = rec::base64url_decode(full.transitions[0].signed_bytes);
    auto sig = rec::base64url_decode_exact(full.transitions[0].signature, 64);
    ASSERT_TRUE(body && sig);
    auto record = device_trust::decode_transition(*body);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->sequence, 1u);
    device_trust::SignedTransition signed_transition{*record, {}};
    std::copy(sig->begin(), sig->end(), signed_transition.signature.begin());
    EXPECT_EQ(rec::base64url_encode(device_trust::transition_hash(signed_transition)), full.head_hash);

    const auto suffix = read_as<rec::TrustResponse>(trust("?after_sequence=1"));
    EXPECT_TRUE(suffix.transitions.empty());
    EXPECT_EQ(suffix.head_hash, full.head_hash);
    for (const char* query : {"", "?after_sequence=", "?after_sequence=-1", "?after_sequence=x1",
                              "?after_sequence=99999999999999999999"})
        EXPECT_EQ(trust(query).status, 400) << query;
    EXPECT_EQ(h.call("GET", "/v2/account/trust?after_sequence=0", "", c.access_token).status, 404);
}

// The client reads each answer with its record; a field the server got wrong fails here.
TEST_F(ServerFiles, AnswersReadAsTheClientsRecords) {
    auto sent = h.send_event(a, conversation, new_uuid(), b.device_id, "Y2lwaGVy");
    ASSERT_EQ(sent.status, 200);
    const auto ack = read_as<rec::SendV2EventResponse>(sent);
    ASSERT_EQ(ack.rosters.size(), 1u);
    EXPECT_EQ(ack.rosters[0].account_id.to_string(), a.user_id);

    const auto page = read_as<rec::SyncV2Response>(h.call("GET", "/v2/sync?limit=250", "", b.access_token));
    ASSERT_EQ(page.events.size(), 1u);
    EXPECT_EQ(page.events[0].server_sequence, ack.server_sequence);
    EXPECT_EQ(page.events[0].sender_device_id.to_string(), a.device_id);
    EXPECT_GT(page.events[0].created_at.seconds, 1600000000);

    const auto listed = read_as<rec::V2ConversationsResponse>(h.call("GET", "/v2/conversations", "", b.access_token));
    ASSERT_EQ(listed.conversations.size(), 1u);
    EXPECT_FALSE(listed.conversations[0].title);
    const auto roster = read_as<rec::DeliveryRoster>(
        h.call("GET", "/v2/conversations/" + conversation + "/delivery-roster", "", a.access_token));
    ASSERT_EQ(roster.accounts.size(), 2u);
    EXPECT_TRUE(rec::base64url_decode_exact(roster.accounts[0].devices.at(0).key_bundle, 114));

    auto refreshed = h.call("POST", "/v2/sessions/refresh", nlohmann::json{{"refresh_token", c.refresh_token}}.dump());
    EXPECT_FALSE(read_as<rec::RefreshedSession>(refreshed).access_token.empty());
    auto stale = h.call("GET", "/v2/sync?limit=250&cursor=1.AAAA", "", b.access_token);
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(read_as<rec::SyncErrorResponse>(stale).code, "cursor_stale");
    const auto recovered = read_as<rec::RecoverCursorResponse>(h.call("POST", "/v2/sync/cursor/recover", "{}", b.access_token));
    EXPECT_FALSE(recovered.cursor.empty());
}

TEST_F(ServerFiles, RepeatedKeysAreRefusedAndUnknownOnesSkipped) {
    const std::string head = std::string(43, 'A');
    const std::string envelope = R"({"recipient_device_id":")" + b.device_id + R"(","ciphertext":"eA"})";
    auto event = [&](const std::string& extra) {
        return R"({"client_event_id":")" + new_uuid() + R"(","conversation_id":")" + conversation + R"(","envelopes":[)" +
               envelope + R"(],"event_kind":"message.olm.v1","rosters":[{"account_id":")" + a.user_id +
               R"(","sequence":1,"head_hash":")" + head + R"(","revocation_epoch":0}])" + extra + "}";
    };
    EXPECT_EQ(h.call("POST", "/v2/events", event(R"(,"event_kind":"message.olm.v1")"), a.access_token).status, 400);
    EXPECT_EQ(h.call("POST", "/v2/events", event(R"(,"conversation_id":")" + new_uuid() + "\""), a.access_token).status, 400);
    EXPECT_EQ(h.count_rows("events"), 0);
    EXPECT_EQ(h.call("POST", "/v2/events", event(R"(,"sender_device_id":")" + b.device_id + "\""), a.access_token).status, 200);
    EXPECT_EQ(h.call("POST", "/v2/sync/ack", R"({"cursor":"1.x","cursor":"1.x"})", b.access_token).status, 400);
    EXPECT_EQ(h.call("POST", "/v2/sessions/refresh", R"({"refresh_token":"a","refresh_token":"b"})").status, 400);
}

}  // namespace
}  // namespace quoralin::server::test
