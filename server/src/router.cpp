/*
 * Maps a method and path to a route and runs its handler. classify turns the request into a key
 * such as "GET /v1/blobs/{id}" with a body limit, and dispatch compares that key with its own list
 * and passes the variable path segments on. Handlers report refusals by throwing, and dispatch
 * turns what they throw into JSON error answers. A new route therefore needs an entry in both
 * functions, with the key spelled identically.
 */
#include <iostream>

#include "routes.hpp"
#include "wire.hpp"

namespace quoralin::server {

namespace {

// The default limit for routes that do not name one, 65536 bytes.
constexpr std::size_t kSmallBody = 64 * 1024;
constexpr std::size_t kEventBody = 4 * 1024 * 1024;
// The padded base64 of the largest blob (24 MiB plus the tag) and the JSON around it.
constexpr std::size_t kBlobBody = (25165824 + 16 + 2) / 3 * 4 + 1024;


}  // namespace

// "/v1/blobs/abc" gives v1, blobs, abc. Empty parts are kept: "/" gives one empty segment and
// "/health/" gives two, so a trailing slash does not match the route without it.
std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 1;
    // A path without a leading slash gives no segments, which classify then finds unknown.
    if (path.empty() || path[0] != '/') return out;
    while (start <= path.size()) {
        const auto end = path.find('/', start);
        out.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Ends the handler from any depth; dispatch catches the HttpError and answers with its status,
// code and message.
[[noreturn]] void refuse(int status, std::string code, std::string message) {
    throw HttpError{status, std::move(code), std::move(message)};
}

// For handlers that need a signed-in caller: it either returns the principal or leaves by a 401,
// so no result has to be checked. Missing, unknown and expired tokens are not told apart in the
// answer.
Principal require_auth(Context& ctx, const Request& request) {
    auto p = authenticate(ctx, request);
    if (!p) refuse(401, "unauthorized", "missing, unknown or expired access token");
    return *p;
}

// Looks only at the method and path, so the body limit can be known without the body. Nothing is
// checked about the ids; the handlers receive them as text.
RouteInfo classify(const std::string& method, const std::string& path) {
    const auto seg = segments(path);
    const auto n = seg.size();
    // Checks the index itself, so a test for a later segment is harmless on a short path.
    auto at = [&](std::size_t i, const char* s) { return i < n && seg[i] == s; };
    auto route = [&](const char* pattern, std::size_t limit = kSmallBody) {
        return RouteInfo{method + " " + pattern, limit, true, false};
    };
    // Routes whose handler refuses any request without a valid bearer token.
    auto bearer = [&](const char* pattern, std::size_t limit = kSmallBody) {
        // The last flag only marks the route. Authentication is not done here, so a handler listed
        // this way must itself refuse callers without a token.
        return RouteInfo{method + " " + pattern, limit, true, true};
    };
    if (method == "GET" && n == 1 && at(0, "health")) return route("/health");
    if (method == "GET" && n == 1 && at(0, "windows-update.json")) return route("/windows-update.json");
    if (method == "GET" && n == 2 && at(0, "downloads")) return route("/downloads/{file}");
    if (method == "GET" && n == 2 && at(0, "asr")) return route("/asr/{file}");
    if (n >= 2 && at(0, "v1")) {
        if (method == "POST" && n == 2 && at(1, "activate")) return route("/v1/activate");
        // The limit works out as 25165842 / 3 * 4 + 1024 = 33555480 bytes, far above the default
        // that the matching GET keeps.
        if (method == "POST" && n == 2 && at(1, "blobs")) return bearer("/v1/blobs", kBlobBody);
        if (method == "GET" && n == 3 && at(1, "blobs")) return bearer("/v1/blobs/{id}");
        if (method == "PUT" && n == 4 && at(1, "devices") && at(3, "keys")) return bearer("/v1/devices/{id}/keys");
        if (method == "GET" && n == 3 && at(1, "calls") && at(2, "ice-config")) return bearer("/v1/calls/ice-config");
    }
    if (n >= 2 && at(0, "v2")) {
        if (method == "POST" && n == 3 && at(1, "sessions") && at(2, "refresh")) return route("/v2/sessions/refresh");
        if (method == "GET" && n == 2 && at(1, "sync")) return bearer("/v2/sync");
        if (method == "POST" && n == 3 && at(1, "sync") && at(2, "ack")) return bearer("/v2/sync/ack");
        if (method == "POST" && n == 4 && at(1, "sync") && at(2, "cursor") && at(3, "recover"))
            return bearer("/v2/sync/cursor/recover");
        // Both methods share the pattern, and the method put in front of it keeps their keys
        // apart.
        if (n == 2 && at(1, "conversations") && (method == "GET" || method == "POST")) return bearer("/v2/conversations");
        if (method == "GET" && n == 4 && at(1, "conversations") && at(3, "delivery-roster"))
            return bearer("/v2/conversations/{id}/delivery-roster");
        // Events get 4 MiB, as the default of 64 KiB is meant for small JSON bodies.
        if (method == "POST" && n == 2 && at(1, "events")) return bearer("/v2/events", kEventBody);
        if (method == "GET" && n == 4 && at(1, "devices") && at(3, "presence")) return bearer("/v2/devices/{id}/presence");
        // dispatch has no case for this key, so a request that reaches it as plain HTTP gets a
        // 404.
        if (method == "GET" && n == 2 && at(1, "ws")) return route("/v2/ws");
        if (n >= 3 && at(1, "account")) {
            if (method == "GET" && n == 3 && at(2, "trust")) return bearer("/v2/account/trust");
            if (method == "POST" && n == 4 && at(2, "trust") && at(3, "genesis")) return bearer("/v2/account/trust/genesis");
            if (method == "GET" && n == 3 && at(2, "devices")) return bearer("/v2/account/devices");
            if (method == "POST" && n == 3 && at(2, "presence-challenge")) return bearer("/v2/account/presence-challenge");
            // The id is the fourth segment here, not the third as in the other {id} routes, which
            // is why dispatch passes seg[3].
            if (method == "POST" && n == 5 && at(2, "devices") && at(4, "revoke"))
                return bearer("/v2/account/devices/{id}/revoke");
        }
        // The noise, claim, key-setup, pending-admit and consume routes below carry no bearer
        // mark, while creating, reading, deleting and approving a link do. For a posted frame,
        // 65536 bytes become 87382 base64url characters, which leaves room for the JSON within
        // 131072.
        if (n >= 2 && at(1, "device-links")) {
            if (method == "POST" && n == 2) return bearer("/v2/device-links");
            if (method == "GET" && n == 3) return bearer("/v2/device-links/{id}");
            if (method == "DELETE" && n == 3) return bearer("/v2/device-links/{id}");
            // The body holds one base64url frame of up to 64 KiB.
            if (method == "POST" && n == 4 && at(3, "noise")) return route("/v2/device-links/{id}/noise", 128 * 1024);
            if (method == "GET" && n == 4 && at(3, "noise")) return route("/v2/device-links/{id}/noise");
            if (method == "POST" && n == 4 && at(3, "claim")) return route("/v2/device-links/{id}/claim");
            if (method == "POST" && n == 4 && at(3, "approve")) return bearer("/v2/device-links/{id}/approve");
            if (method == "POST" && n == 4 && at(3, "key-setup")) return route("/v2/device-links/{id}/key-setup");
            if (method == "GET" && n == 4 && at(3, "pending-admit")) return route("/v2/device-links/{id}/pending-admit");
            if (method == "POST" && n == 4 && at(3, "consume")) return route("/v2/device-links/{id}/consume");
        }
    }
    // Test routes are recognised whatever the configuration; dispatch decides whether they may be
    // used.
    if (n == 2 && at(0, "test") && at(1, "faults") && (method == "POST" || method == "DELETE"))
        return route("/test/faults");
    if (n == 2 && at(0, "test") && at(1, "requests") && method == "GET") return route("/test/requests");
    if (n == 2 && at(0, "test") && at(1, "sweep-blobs") && method == "POST") return route("/test/sweep-blobs");
    // The key keeps the raw path, and known is false, so dispatch answers 404 before comparing any
    // keys.
    return RouteInfo{method + " " + path, kSmallBody, false};
}

// Handlers run inside the try, so a refusal thrown deep in a helper still becomes an answer. The
// order of the comparisons does not matter, as each key is distinct.
Response dispatch(Context& ctx, const Request& req) {
    try {
        const auto info = classify(req.method, req.path);
        // Split again because RouteInfo holds the pattern and not the actual ids. The fixed
        // indexes used below rely on the segment counts that classify has already checked.
        const auto seg = segments(req.path);
        if (!info.known) return error_response(404, "not_found", "no such route");
        const std::string& k = info.key;
        if (k == "GET /health") return routes::health(ctx, req);
        if (k == "POST /v1/activate") return routes::activate(ctx, req);
        if (k == "POST /v2/sessions/refresh") return routes::refresh(ctx, req);
        if (k == "GET /v2/conversations") return routes::list_conversations(ctx, req);
        if (k == "POST /v2/conversations") return routes::create_conversation(ctx, req);
        // With "/v2/conversations/abc/delivery-roster", seg[2] is "abc".
        if (k == "GET /v2/conversations/{id}/delivery-roster") return routes::delivery_roster(ctx, req, seg[2]);
        if (k == "POST /v2/events") return routes::send_event(ctx, req);
        if (k == "GET /v2/sync") return routes::sync(ctx, req);
        if (k == "POST /v2/sync/ack") return routes::sync_ack(ctx, req);
        if (k == "POST /v2/sync/cursor/recover") return routes::sync_recover(ctx, req);
        if (k == "PUT /v1/devices/{id}/keys") return routes::publish_keys(ctx, req, seg[2]);
        if (k == "GET /v2/devices/{id}/presence") return routes::presence(ctx, req, seg[2]);
        if (k == "GET /v1/calls/ice-config") return routes::ice_config(ctx, req);
        if (k == "POST /v2/account/trust/genesis") return routes::trust_genesis(ctx, req);
        if (k == "GET /v2/account/trust") return routes::trust_chain(ctx, req);
        if (k == "GET /v2/account/devices") return routes::account_devices(ctx, req);
        if (k == "POST /v2/account/presence-challenge") return routes::presence_challenge(ctx, req);
        if (k == "POST /v2/device-links") return routes::create_device_link(ctx, req);
        if (k == "GET /v2/device-links/{id}") return routes::get_device_link(ctx, req, seg[2]);
        if (k == "DELETE /v2/device-links/{id}") return routes::delete_device_link(ctx, req, seg[2]);
        if (k == "POST /v2/device-links/{id}/noise") return routes::post_relay_frame(ctx, req, seg[2]);
        if (k == "GET /v2/device-links/{id}/noise") return routes::poll_relay(ctx, req, seg[2]);
        if (k == "POST /v2/device-links/{id}/claim") return routes::claim_device_link(ctx, req, seg[2]);
        if (k == "POST /v2/device-links/{id}/approve") return routes::approve_device_link(ctx, req, seg[2]);
        if (k == "POST /v2/device-links/{id}/key-setup") return routes::key_setup_device_link(ctx, req, seg[2]);
        if (k == "GET /v2/device-links/{id}/pending-admit") return routes::pending_admit(ctx, req, seg[2]);
        if (k == "POST /v2/device-links/{id}/consume") return routes::consume_device_link(ctx, req, seg[2]);
        if (k == "POST /v2/account/devices/{id}/revoke") return routes::revoke_account_device(ctx, req, seg[3]);
        if (k == "POST /v1/blobs") return routes::upload_blob(ctx, req);
        if (k == "GET /v1/blobs/{id}") return routes::download_blob(ctx, req, seg[2]);
        if (k == "GET /windows-update.json") return routes::update_manifest(ctx, req);
        // These paths have no version prefix, so the file name is the second segment.
        if (k == "GET /downloads/{file}") return routes::installer(ctx, req, seg[1]);
        if (k == "GET /asr/{file}") return routes::asr_download(ctx, req, seg[1]);
        if (k == "POST /test/faults" || k == "DELETE /test/faults") {
            // Needs both the --test-control option and a loopback peer. The refusal equals that
            // for an unknown route, so a caller cannot tell that the route exists.
            if (!ctx.config.test_control || !req.loopback_peer) return error_response(404, "not_found", "no such route");
            return routes::set_faults(ctx, req);
        }
        if (k == "POST /test/sweep-blobs") {
            // The sweep as it would run at the given time, so tests need not wait out a grace.
            if (!ctx.config.test_control || !req.loopback_peer) return error_response(404, "not_found", "no such route");
            auto body = records::parse_value(req.body);
            // The order matters: the body must have parsed and be an object before its member is
            // looked up, and the member must exist before its type is read. The BadRequest thrown
            // here is caught below and answered with 400.
            if (!body || !body->is_object() || !body->contains("now_ms") || !(*body)["now_ms"].is_number_integer())
                throw BadRequest{"now_ms must be an integer"};
            const auto removed = sweep_orphan_blobs(ctx, (*body)["now_ms"].get<std::int64_t>());
            return value_response(200, records::Value{{"removed", removed}});
        }
        if (k == "GET /test/requests") {
            if (!ctx.config.test_control || !req.loopback_peer) return error_response(404, "not_found", "no such route");
            // Starts as an explicit object so that the answer is {} rather than null when no
            // request has been counted.
            records::Value counts = records::Value::object();
            for (const auto& [route, n] : ctx.faults.seen()) counts[route] = n;
            return value_response(200, counts);
        }
        // Reached by a key that classify knows but no comparison above handles.
        return error_response(404, "not_found", "no such route");
    } catch (const HttpError& e) {
        // The handler chose this status and text on purpose, so they go to the client unchanged
        // and not marked retryable.
        return error_response(e.status, e.code, e.message);
    } catch (const BadRequest& e) {
        return error_response(400, "bad_request", e.message);
    } catch (const DbError& e) {
        // The detail goes to stderr only; the client gets a fixed text, marked retryable because
        // the same request may succeed later.
        std::cerr << "database failure: " << e.what() << "\n";
        return error_response(500, "internal", "storage failure", true);
    } catch (const std::exception& e) {
        // Catches remaining standard exceptions, so one failing handler still gives its client a
        // 500 instead of letting the exception leave dispatch.
        std::cerr << "handler failure: " << e.what() << "\n";
        return error_response(500, "internal", "internal failure", true);
    }
}

}  // namespace quoralin::server
