#pragma once
// Route table and handler groups. Handlers run on a pool thread and take ctx.mutex for their
// database work; they throw HttpError or BadRequest to refuse.
#include <cstddef>
#include <string>
#include <vector>

#include <quoralin/records/json.hpp>

#include "context.hpp"

namespace quoralin::server {

struct HttpError {
    int status;
    std::string code;
    std::string message;
};

struct RouteInfo {
    std::string key;  // "METHOD /pattern", also the fault-script key
    std::size_t body_limit = 64 * 1024;
    bool known = false;
    // Every request needs a bearer token, so one without a valid token is refused on its headers.
    bool bearer = false;
};

RouteInfo classify(const std::string& method, const std::string& path);
Response dispatch(Context& ctx, const Request& request);

// Path segments after splitting on '/'.
std::vector<std::string> segments(const std::string& path);
Principal require_auth(Context& ctx, const Request& request);
[[noreturn]] void refuse(int status, std::string code, std::string message);

namespace routes {
Response health(Context&, const Request&);
Response activate(Context&, const Request&);
Response refresh(Context&, const Request&);
Response list_conversations(Context&, const Request&);
Response create_conversation(Context&, const Request&);
Response delivery_roster(Context&, const Request&, const std::string& conversation_id);
Response send_event(Context&, const Request&);
Response sync(Context&, const Request&);
Response sync_ack(Context&, const Request&);
Response sync_recover(Context&, const Request&);
Response publish_keys(Context&, const Request&, const std::string& device_id);
Response presence(Context&, const Request&, const std::string& device_id);
Response trust_genesis(Context&, const Request&);
Response trust_chain(Context&, const Request&);
Response account_devices(Context&, const Request&);
Response upload_blob(Context&, const Request&);
Response download_blob(Context&, const Request&, const std::string& blob_id);
Response update_manifest(Context&, const Request&);
Response installer(Context&, const Request&, const std::string& file_name);
Response presence_challenge(Context&, const Request&);
Response create_device_link(Context&, const Request&);
Response get_device_link(Context&, const Request&, const std::string& link_id);
Response delete_device_link(Context&, const Request&, const std::string& link_id);
Response post_relay_frame(Context&, const Request&, const std::string& link_id);
Response poll_relay(Context&, const Request&, const std::string& link_id);
Response claim_device_link(Context&, const Request&, const std::string& link_id);
Response approve_device_link(Context&, const Request&, const std::string& link_id);
Response key_setup_device_link(Context&, const Request&, const std::string& link_id);
Response pending_admit(Context&, const Request&, const std::string& link_id);
Response consume_device_link(Context&, const Request&, const std::string& link_id);
Response revoke_account_device(Context&, const Request&, const std::string& device_id);
Response asr_download(Context&, const Request&, const std::string& file_name);
Response set_faults(Context&, const Request&);
Response ice_config(Context&, const Request&);
// The claimed target's fields of a link status, once there is a claim.
void add_admission_fields(Db& db, const std::string& link_id, records::Value& out);
}  // namespace routes

struct IssuedSession {
    std::string access_token;
    std::string refresh_token;
    std::int64_t access_expires_ms;
    std::int64_t refresh_expires_ms;
};
// Only hashes reach the database.
IssuedSession issue_session(Db& db, const std::string& device_id, std::int64_t now, std::int64_t access_ttl_s,
                            std::int64_t refresh_ttl_s);
void revoke_device_tokens(Db& db, const std::string& device_id);

}  // namespace quoralin::server
