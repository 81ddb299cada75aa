/*
 * Test harness that stages deterministic files for device A, drives its upload and outbox passes
 * by hand, and looks at the results on the server. A staged file and its queue row share one id,
 * which later identifies the message at the peer. Control runs from stage through an upload pass
 * with a client to flush_a, after which B can download with its own client. Setup failures throw,
 * so a test stops instead of checking a half-built state. Blob counts come straight from the
 * server's database, while sweeps go through a test route.
 */
#include "media_support.hpp"

#include <fstream>
#include <stdexcept>

#include <quoralin/sync/outbox_flush.hpp>
#include <quoralin/store/queues.hpp>

#include "db.hpp"
#include "support/run.hpp"

namespace quoralin::testing {

// The closure copies both shared pointers, so it can outlive this object and still record where
// taken() reads. It returns at once, so retries run without waiting.
client_core::Sleeper RecordingSleeper::sleeper() const {
    return [mutex = mutex, delays = delays](std::chrono::milliseconds d) {
        std::lock_guard lock(*mutex);
        delays->push_back(d);
    };
}

std::vector<long long> RecordingSleeper::taken() const {
    std::lock_guard lock(*mutex);
    std::vector<long long> out;
    for (auto d : *delays) out.push_back(d.count());
    return out;
}

namespace {
constexpr std::uint64_t kBlock = 4096;
// Each byte keeps only the low eight bits of the sum: with seed 1 and index 2 the block starts 7,
// 14, 21, since 1 + 262 = 263 wraps to 7.
std::vector<char> block(std::uint64_t index, std::uint8_t seed) {
    std::vector<char> b(kBlock);
    for (std::uint64_t i = 0; i < kBlock; ++i) b[i] = static_cast<char>(seed + index * 131 + i * 7);
    return b;
}
}  // namespace

void write_test_file(const std::filesystem::path& path, std::uint64_t size, std::uint8_t seed) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    std::filesystem::resize_file(path, size);  // zeros, sparse
    // Opening with in as well as out keeps the size just set; out alone would truncate the file to
    // nothing.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    // Small files are filled; large ones get a patterned block every MiB and at both ends.
    const std::uint64_t step = size <= 64 * kBlock ? kBlock : 1024 * 1024;
    for (std::uint64_t at = 0; at < size; at += step) {
        const auto b = block(at / kBlock, seed);
        out.seekp(static_cast<std::streamoff>(at));
        // The last write is clipped so the file never grows past size: for 5000 bytes the second
        // block writes only 904.
        out.write(b.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(kBlock, size - at)));
    }
    // Up to one block the loop has already covered everything, and size - kBlock would wrap below
    // zero. The tail pattern is indexed by the byte size, so it overwrites what the loop left
    // there.
    if (size > kBlock) {
        const auto b = block(size, seed);
        out.seekp(static_cast<std::streamoff>(size - kBlock));
        out.write(b.data(), static_cast<std::streamsize>(kBlock));
    }
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Compares in 1 MiB pieces, so the file is never held whole in memory.
bool same_content(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    std::uint64_t at = 0;
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The final read usually comes up short and fails the stream, but gcount still tells how
        // many bytes arrived, so they are compared before the loop ends.
        const auto n = static_cast<std::uint64_t>(in.gcount());
        if (at + n > bytes.size() || !std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n),
                                                  reinterpret_cast<const char*>(bytes.data() + at)))
            return false;
        at += n;
    }
    // Catches a file that is a mere prefix of the expected bytes.
    return at == bytes.size();
}

MediaPair::MediaPair() {
    p.a.stop();
    auto opened = client_core::MediaSession::open(p.a.store(), p.server.target(), p.a.token(), p.a.device_id(),
                                                  p.a.key());
    if (!opened) throw std::runtime_error("media session: " + opened.error().message());
    session = std::move(*opened);
}

client_core::MediaClient MediaPair::client(client_core::Sleeper sleep) const {
    auto c = session->client(std::move(sleep));
    if (!c) throw std::runtime_error("media client: " + c.error().message());
    return *c;
}

// Built by hand from B's store and token, because the session here belongs to A; the HTTP options
// are the test server's own.
client_core::ServiceClient MediaPair::b_client() const {
    auto options = p.server.target().base;
    auto http = client_core::net::HttpClient::build(options);
    if (!http) throw std::runtime_error(http.error().message);
    return client_core::ServiceClient{p.b.store(), p.server.origin(), p.b.token(), std::move(*http), std::nullopt};
}

std::filesystem::path MediaPair::staged_path(const cs::Uuid& id) const {
    return p.a.dir() / "outbox-media" / (id.to_string() + ".file");
}

cs::Uuid MediaPair::stage(std::uint64_t size, std::uint8_t seed, const std::string& name, const std::string& mime) {
    const auto id = cs::Uuid::random_v4();
    std::filesystem::create_directories(p.a.dir() / "outbox-media");
    // The file is complete before its row is queued, so a pass that claims the row finds all its
    // bytes.
    write_test_file(staged_path(id), size, seed);
    const std::string preview = R"({"file_name":")" + name + R"(","mime":")" + mime + R"(","size":)" +
                                std::to_string(size) + R"(,"thumbnail_data":null,"thumbnail_mime":null})";
    if (!cs::enqueue_pending_upload(p.a.store(), id, p.chat, "attachment", staged_path(id), name, mime, std::nullopt,
                                    cs::to_bytes(preview), now()))
        throw std::runtime_error("enqueue upload");
    return id;
}

std::size_t MediaPair::flush_a(std::int64_t now_ms) const {
    auto sender = client_core::build_event_sender_client(p.a.store(), p.server.origin(), p.a.token());
    if (!sender) throw std::runtime_error(sender.error().message());
    auto options = p.server.target().base;
    // Replaces the sender's HTTP client with one built from the test server's options.
    sender->http = *client_core::net::HttpClient::build(options);
    auto flushed = run(client_core::flush_outbox(*sender, now_ms));
    if (!flushed) throw std::runtime_error("flush: " + flushed.error().message());
    return flushed->sent;
}

// Counts the rows held at this moment for all devices, so a sweep lowers it; tests compare the
// counts before and after a pass.
std::size_t MediaPair::blob_count() const {
    server::Db db(p.server.dir() / "server.sqlite3");
    server::Stmt q(db, "SELECT COUNT(*) FROM blobs");
    q.step();
    return static_cast<std::size_t>(q.i64(0));
}

// The time travels in the request body, so a test can pass a moment eight days ahead without
// waiting.
int MediaPair::sweep_blobs(std::int64_t at_ms) const {
    auto http = client_core::net::HttpClient::build(p.server.target().base);
    if (!http) throw std::runtime_error(http.error().message);
    client_core::net::Request r{"POST", p.server.origin() + "/test/sweep-blobs"};
    r.json(R"({"now_ms":)" + std::to_string(at_ms) + "}");
    auto answer = http->send(std::move(r));
    if (!answer || answer->status != 200) throw std::runtime_error("blob sweep refused");
    return nlohmann::json::parse(answer->body)["removed"].get<int>();
}

}  // namespace quoralin::testing
