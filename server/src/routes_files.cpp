// Encrypted blobs, the update manifest and installer downloads, and the test fault control.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include <quoralin/records/encoding.hpp>
#include <quoralin/records/outbox.hpp>
#include <quoralin/records/update.hpp>

#include "model.hpp"
#include "quoralin/primitives/sha256.hpp"
#include "private_file.hpp"
#include "routes.hpp"

namespace quoralin::server::routes {

namespace {

// The client's limits: a whole file of 24 MiB plus the 16-byte tag is the largest blob; chunks of
// 8 MiB stay well below it.
constexpr std::size_t kMaxBlobBytes = 25165824 + 16;
constexpr std::size_t kMaxBlobText = (kMaxBlobBytes + 2) / 3 * 4;

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Blob files are named by the server's own ids only, never by request text.
std::filesystem::path blob_path(const Context& ctx, const std::string& blob_id) {
    return ctx.config.data_dir / "blobs" / blob_id;
}

}  // namespace

}  // namespace quoralin::server::routes

namespace quoralin::server {

std::size_t sweep_orphan_blobs(Context& ctx, std::int64_t now) {
    const std::int64_t cutoff = now - ctx.config.blob_grace_s * 1000;
    std::vector<std::string> unnamed;
    {
        std::lock_guard lock(ctx.mutex);
        Tx tx(ctx.db);
        {
            Stmt q(ctx.db,
                   "SELECT blob_id FROM blobs b WHERE b.created_at_ms <= ? AND NOT EXISTS (SELECT 1 FROM events e "
                   "WHERE e.sender_device_id = b.owner_device_id AND e.conversation_id = b.conversation_id "
                   "AND e.created_at_ms >= b.created_at_ms)");
            q.bind(1, cutoff);
            while (q.step()) unnamed.push_back(q.text(0));
        }
        for (const auto& id : unnamed) Stmt(ctx.db, "DELETE FROM blobs WHERE blob_id = ?").bind(1, id).run();
        tx.commit();
    }
    std::size_t removed = unnamed.size();
    std::error_code ec;
    for (const auto& id : unnamed) std::filesystem::remove(routes::blob_path(ctx, id), ec);
    // Files no row names: an upload cut off while writing, or a crash before its row.
    const auto dir = ctx.config.data_dir / "blobs";
    std::vector<std::filesystem::path> strays;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (static_cast<std::int64_t>(st.st_mtime) * 1000 > cutoff) continue;
        strays.push_back(it->path());
    }
    for (const auto& path : strays) {
        {
            std::lock_guard lock(ctx.mutex);
            if (ctx.blobs_in_flight.contains(path.stem().string())) continue;
            Stmt q(ctx.db, "SELECT 1 FROM blobs WHERE blob_id = ?");
            q.bind(1, path.filename().string());
            if (q.step()) continue;
        }
        removed += std::filesystem::remove(path, ec) ? 1 : 0;
    }
    return removed;
}

}  // namespace quoralin::server

namespace quoralin::server::routes {

Response upload_blob(Context& ctx, const Request& req) {
    const auto me = require_auth(ctx, req);
    const auto body = read_body<records::UploadBlobRequest>(req.body);
    const auto conversation_id = id_text(body.conversation_id);
    if (body.ciphertext.size() > kMaxBlobText) refuse(413, "too_large", "ciphertext is too long");
    const auto bytes = records::base64_decode_padded(body.ciphertext);
    if (!bytes || bytes->empty()) throw BadRequest{"ciphertext is not padded base64"};
    if (bytes->size() > kMaxBlobBytes) refuse(413, "too_large", "ciphertext is too long");
    const auto blob = Uuid::random_v4();
    const auto blob_id = id_text(blob);
    {
        std::lock_guard lock(ctx.mutex);
        if (!account_in_conversation(ctx.db, conversation_id, id_text(me.user)))
            refuse(404, "not_found", "conversation is not available");
    }
    // A client that lost the answer, or resumes an upload, sends the same ciphertext again (it
    // keeps each blob's key and nonce): that is the blob it already has, so no second copy is left
    // that no message names. Its grace starts again, so the message naming it still has all of it.
    const auto digest = records::hex_encode(primitives::sha256(*bytes));
    const auto held = [&]() -> std::optional<std::string> {
        std::string existing;
        {
            Stmt q(ctx.db, "SELECT blob_id FROM blobs WHERE owner_device_id = ? AND conversation_id = ? "
                           "AND ciphertext_sha256 = ? AND size = ?");
            q.bind(1, id_text(me.device)).bind(2, conversation_id).bind(3, digest).bind(4, static_cast<std::int64_t>(bytes->size()));
            if (!q.step()) return std::nullopt;
            existing = q.text(0);
        }
        std::error_code ec;
        if (!std::filesystem::exists(blob_path(ctx, existing), ec)) return std::nullopt;
        Stmt(ctx.db, "UPDATE blobs SET created_at_ms = ? WHERE blob_id = ?").bind(1, now_ms()).bind(2, existing).run();
        return existing;
    };
    {
        std::lock_guard lock(ctx.mutex);
        if (auto existing = held()) return record_response(201, records::UploadBlobResponse{parse_id(*existing), bytes->size()});
        ctx.blobs_in_flight.insert(blob_id);
    }
    // Until its row names it or the upload gave up: the sweep leaves its files alone meanwhile.
    // Ends after the lock below is let go.
    struct InFlight {
        Context& ctx;
        const std::string& id;
        ~InFlight() {
            std::lock_guard lock(ctx.mutex);
            ctx.blobs_in_flight.erase(id);
        }
    } const in_flight{ctx, blob_id};
    // The file and the folder entry naming it are on the disk before the row makes it a held blob.
    ensure_private_dir(ctx.config.data_dir / "blobs");
    const auto tmp = blob_path(ctx, blob_id + ".part");
    const auto path = blob_path(ctx, blob_id);
    try {
        write_private_file(tmp, *bytes);
        std::filesystem::rename(tmp, path);
        sync_folder(ctx.config.data_dir / "blobs");
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
        std::filesystem::remove(path, ec);
        throw;
    }
    std::lock_guard lock(ctx.mutex);
    if (auto existing = held()) {  // the same bytes came in beside this request and won
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return record_response(201, records::UploadBlobResponse{parse_id(*existing), bytes->size()});
    }
    Stmt(ctx.db, "INSERT INTO blobs(blob_id, conversation_id, owner_device_id, size, created_at_ms, ciphertext_sha256) "
                 "VALUES(?, ?, ?, ?, ?, ?)")
        .bind(1, blob_id)
        .bind(2, conversation_id)
        .bind(3, id_text(me.device))
        .bind(4, static_cast<std::int64_t>(bytes->size()))
        .bind(5, now_ms())
        .bind(6, digest)
        .run();
    return record_response(201, records::UploadBlobResponse{blob, bytes->size()});
}

Response download_blob(Context& ctx, const Request& req, const std::string& blob_text) {
    const auto me = require_auth(ctx, req);
    const auto blob_id = id_text(parse_id(blob_text));
    {
        std::lock_guard lock(ctx.mutex);
        Stmt q(ctx.db, "SELECT conversation_id FROM blobs WHERE blob_id = ?");
        q.bind(1, blob_id);
        if (!q.step() || !account_in_conversation(ctx.db, q.text(0), id_text(me.user)))
            refuse(404, "not_found", "blob is not available");
    }
    auto data = read_file(blob_path(ctx, blob_id));
    if (!data) refuse(404, "not_found", "blob is not available");
    return Response{200, "application/octet-stream", std::move(*data)};
}

// The operator's file is answered as the manifest record, so a broken file never reaches a client.
Response update_manifest(Context& ctx, const Request&) {
    auto data = read_file(ctx.config.data_dir / "updates" / "windows-update.json");
    if (!data) refuse(404, "not_found", "no update is offered");
    auto manifest = records::parse<records::WindowsUpdateManifest>(*data);
    if (!manifest) {
        std::cerr << "windows-update.json: " << manifest.error().full() << "\n";
        refuse(500, "manifest_invalid", "the update manifest is unreadable");
    }
    return record_response(200, *manifest);
}

Response installer(Context& ctx, const Request&, const std::string& name) {
    const bool safe = !name.empty() && name.size() <= 128 && name[0] != '.' &&
                      name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
                          std::string::npos;
    if (!safe) refuse(404, "not_found", "no such download");
    auto data = read_file(ctx.config.data_dir / "updates" / "downloads" / name);
    if (!data) refuse(404, "not_found", "no such download");
    return Response{200, "application/octet-stream", std::move(*data)};
}

// Plain downloads without credentials, as the client's installer fetches them.
Response asr_download(Context& ctx, const Request&, const std::string& name) {
    const auto& bytes = name == "ggml-tiny.bin" ? ctx.asr_model : name == "whisper-bin-x64.zip" ? ctx.asr_engine : nullptr;
    if (!bytes) refuse(404, "not_found", "no such download");
    return Response{200, "application/octet-stream", *bytes};
}

Response set_faults(Context& ctx, const Request& req) {
    if (req.method == "DELETE") {
        ctx.faults.clear();
        return json_response(200, "{}");
    }
    // The test control's own body, not a service record: read as a generic value.
    auto parsed = records::parse_value(req.body);
    if (!parsed) throw BadRequest{parsed.error().full()};
    const auto& body = *parsed;
    if (!body.is_object()) throw BadRequest{"body must be a JSON object"};
    auto number = [&](const char* key, std::uint64_t max) -> std::optional<std::int64_t> {
        auto it = body.find(key);
        if (it == body.end()) return std::nullopt;
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max)
            throw BadRequest{std::string(key) + " must be a number up to " + std::to_string(max)};
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    };
    auto flag = [&](const char* key) {
        auto it = body.find(key);
        if (it == body.end()) return false;
        if (!it->is_boolean()) throw BadRequest{std::string(key) + " must be a boolean"};
        return it->get<bool>();
    };
    auto route = body.find("route");
    if (route == body.end() || !route->is_string()) throw BadRequest{"route must be a string"};
    FaultScript s;
    s.status = static_cast<int>(number("status", 599).value_or(0));
    s.delay_ms = number("delay_ms", 600000).value_or(0);
    s.stall = flag("stall");
    s.reset = flag("reset");
    s.malformed = flag("malformed");
    s.lose_answer = flag("lose_answer");
    s.close_after_ms = number("close_after_ms", 600000).value_or(0);
    const auto count = number("count", 1000000);
    if (!count) throw BadRequest{"count is required"};
    s.remaining = *count;
    s.after = number("after", 1000000).value_or(0);
    if (s.status != 0 && s.status < 100) throw BadRequest{"status out of range"};
    ctx.faults.set(route->get<std::string>(), s);
    return json_response(200, "{}");
}

}  // namespace quoralin::server::routes
