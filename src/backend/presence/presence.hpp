#pragma once
// The selected peer's presence: the operation behind ChatBackend::refresh_presence, its request,
// what the header shows for an answer, and the texts.
#include <QString>

#include <cstdint>
#include <string>

#include <quoralin/records/json.hpp>
#include <quoralin/service/target.hpp>
#include <quoralin/store/types.hpp>

#include "quoralin/backend/worker_runtime.hpp"

class ChatBackend;

namespace quoralin::backend {

// What came back for one asked peer; the answer belongs to that peer only.
struct PresenceResult {
    client_core::store::Uuid peer;
    OperationResult<records::Value> answer;
};

// GET /v2/devices/{peer}/presence with a 5 s limit for the whole request. Blocking.
OperationResult<records::Value> refresh_presence_task(const client_core::ServiceTarget& target,
                                                      const std::string& token, const client_core::store::Uuid& peer);

// What the header shows for an answer: online, and the presence text.
struct PresenceShown {
    bool online = false;
    QString text;
    friend bool operator==(const PresenceShown&, const PresenceShown&) = default;
};
PresenceShown presence_shown(const PresenceResult& result);

// Applies the answer when its peer is still the selected one; otherwise drops it.
void apply_presence_result(ChatBackend& backend, const PresenceResult& result);

// Asks the server for the selected direct peer's presence on a worker; without such a peer,
// shows presence_without_peer at once.
void refresh_presence(ChatBackend& backend);

// The header's line for a chat without a direct peer, by the selected chat's kind: a group and
// the notes have no presence to show.
QString presence_without_peer(const QString& kind);

// "30 секунд назад", "3 марта", "3 марта 2024"; `now_ms` is the current time.
QString format_last_seen(std::int64_t last_seen_ms, std::int64_t now_ms);
QString format_last_seen(std::int64_t last_seen_ms);

}  // namespace quoralin::backend
