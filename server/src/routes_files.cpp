// Encrypted blobs, the update manifest and installer downloads, and the test fault control.
#include <fstream>
#include <sstream>

#include "model.hpp"
#include "routes.hpp"

namespace quoralin::server::routes {

namespace {

constexpr std::size_t kMaxBlobText = 40 * 1024 * 1024;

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

Response upload_blob(Context& ctx, const Request& req) {
    const auto me = require_auth(ctx, req);
    const auto body = wire::parse_object(req.body);
    const auto conversation_id = wire::uuid_string(wire::uuid(body, "conversation_id"));
    const auto bytes = wire::from_base64(wire::text(body, "ciphertext", kMaxBlobText), true);
    if (!bytes || bytes->empty()) throw wire::BadRequest{"ciphertext is not padded base64"};
    const auto blob_id = wire::uuid_string(wire::random_uuid());
    {
        std::lock_guard lock(ctx.mutex);
        if (!account_in_conversation(ctx.db, conversation_id, wire::uuid_string(me.user)))
            refuse(404, "not_found", "conversation is not available");
    }
    std::filesystem::create_directories(ctx.config.data_dir / "blobs");
    const auto tmp = blob_path(ctx, blob_id + ".part");
    {
        std::ofstream out(tmp, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        if (!out) throw std::runtime_error("blob write failed");
    }
    std::filesystem::rename(tmp, blob_path(ctx, blob_id));
    std::lock_guard lock(ctx.mutex);
    Stmt(ctx.db, "INSERT INTO blobs(blob_id, conversation_id, owner_device_id, size, created_at_ms) VALUES(?, ?, ?, ?, ?)")
        .bind(1, blob_id)
        .bind(2, conversation_id)
        .bind(3, wire::uuid_string(me.device))
        .bind(4, static_cast<std::int64_t>(bytes->size()))
        .bind(5, wire::now_ms())
        .run();
    nlohmann::ordered_json out;
    out["blob_id"] = blob_id;
    out["ciphertext_size"] = bytes->size();
    return json_response(200, out.dump());
}

Response download_blob(Context& ctx, const Request& req, const std::string& blob_text) {
    const auto me = require_auth(ctx, req);
    const auto blob_id = wire::uuid_string(wire::uuid_text(blob_text));
    {
        std::lock_guard lock(ctx.mutex);
        Stmt q(ctx.db, "SELECT conversation_id FROM blobs WHERE blob_id = ?");
        q.bind(1, blob_id);
        if (!q.step() || !account_in_conversation(ctx.db, q.text(0), wire::uuid_string(me.user)))
            refuse(404, "not_found", "blob is not available");
    }
    auto data = read_file(blob_path(ctx, blob_id));
    if (!data) refuse(404, "not_found", "blob is not available");
    return Response{200, "application/octet-stream", std::move(*data)};
}

Response update_manifest(Context& ctx, const Request&) {
    auto data = read_file(ctx.config.data_dir / "updates" / "windows-update.json");
    if (!data) refuse(404, "not_found", "no update is offered");
    return json_response(200, std::move(*data));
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

Response set_faults(Context& ctx, const Request& req) {
    if (req.method == "DELETE") {
        ctx.faults.clear();
        return json_response(200, "{}");
    }
    const auto body = wire::parse_object(req.body);
    FaultScript s;
    const auto route = wire::text(body, "route", 256);
    if (body.contains("status")) s.status = static_cast<int>(wire::u64(body, "status"));
    if (body.contains("delay_ms")) s.delay_ms = static_cast<std::int64_t>(wire::u64(body, "delay_ms"));
    if (body.contains("stall")) s.stall = wire::boolean(body, "stall");
    if (body.contains("reset")) s.reset = wire::boolean(body, "reset");
    if (body.contains("malformed")) s.malformed = wire::boolean(body, "malformed");
    s.remaining = static_cast<std::int64_t>(wire::u64(body, "count"));
    if (s.status != 0 && (s.status < 100 || s.status > 599)) throw wire::BadRequest{"status out of range"};
    ctx.faults.set(route, s);
    return json_response(200, "{}");
}

}  // namespace quoralin::server::routes
