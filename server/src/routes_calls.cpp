// Calls: the ICE configuration a device asks for before each call, and the checks behind the
// WebSocket relay of call-signalling envelopes.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <mutex>
#include <stdexcept>

#include <quoralin/records/calls.hpp>
#include <quoralin/records/encoding.hpp>
#include <quoralin/records/json.hpp>

#include "calls.hpp"
#include "model.hpp"
#include "routes.hpp"

namespace quoralin::server {

std::string turn_credential(std::string_view secret, std::string_view username) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &length))
        throw std::runtime_error("HMAC-SHA1 failed");
    return records::base64_encode_padded(std::span<const std::uint8_t>(mac, length));
}

records::IceConfigResponse ice_config_for(const IceSettings& settings, const Uuid& device, std::int64_t now_unix_s) {
    records::IceConfigResponse config;
    config.ttl_seconds = static_cast<std::uint64_t>(settings.ttl_s);
    if (!settings.stun_urls.empty()) config.ice_servers.push_back(records::IceServer{settings.stun_urls, {}, {}});
    // REST credentials: the relay checks them against the same secret, so nothing per device
    // is stored anywhere and they lapse on their own.
    if (!settings.turn_urls.empty() && !settings.turn_secret.empty()) {
        const std::string username = std::to_string(now_unix_s + settings.ttl_s) + ":" + id_text(device);
        config.ice_servers.push_back(
            records::IceServer{settings.turn_urls, username, turn_credential(settings.turn_secret, username)});
    }
    return config;
}

namespace {

RelayOutcome refused(std::string reason) { return RelayOutcome{{}, {}, std::move(reason)}; }

bool device_account_in_conversation(Db& db, const std::string& conversation, const std::string& device) {
    Stmt q(db, "SELECT user_id FROM devices WHERE device_id = ? AND revoked = 0");
    q.bind(1, device);
    return q.step() && account_in_conversation(db, conversation, q.text(0));
}

}  // namespace

RelayOutcome relay_call_envelope(Context& ctx, const Principal& sender, std::string_view text) {
    // The client's form carries no sender; whatever a client puts there is replaced by the
    // device its token names.
    auto value = records::parse_value(text);
    if (!value || !value->is_object()) return refused("not_an_envelope");
    (*value)["sender_device_id"] = id_text(sender.device);
    auto envelope = records::from_value<records::RtcSignalEnvelope>(*value);
    if (!envelope || envelope->type != "webrtc") return refused("not_an_envelope");
    const std::string conversation = id_text(envelope->conversation_id);
    {
        std::lock_guard lock(ctx.mutex);
        if (!account_in_conversation(ctx.db, conversation, id_text(sender.user))) return refused("sender_not_member");
        if (!device_account_in_conversation(ctx.db, conversation, id_text(envelope->target_device_id)))
            return refused("target_not_member");
    }
    auto relayed = records::write_relayed_signal(*envelope);
    if (!relayed) return refused("not_an_envelope");
    return RelayOutcome{envelope->target_device_id, std::move(*relayed), {}};
}

std::string relay_refusal_frame(std::string_view reason) {
    return "{\"type\":\"webrtc_refused\",\"reason\":\"" + std::string(reason) + "\"}";
}

namespace routes {

Response ice_config(Context& ctx, const Request& req) {
    const auto me = require_auth(ctx, req);
    return record_response(200, ice_config_for(ctx.config.ice, me.device, now_ms() / 1000));
}

}  // namespace routes

}  // namespace quoralin::server
