/*
 * Answers what several route groups ask of the database: who belongs to a conversation, where an
 * account's trust chain stands and which devices can receive an event. The chain is stored as one
 * row per transition, and chain_devices replays those rows to find the active devices.
 * conversation_roster joins members, heads and replayed devices with the published key bundles.
 */
#include "model.hpp"

#include "routes.hpp"

namespace quoralin::server {

namespace dt = device_trust;

bool account_in_conversation(Db& db, const std::string& conversation_id, const std::string& user_id) {
    Stmt q(db, "SELECT 1 FROM conversation_members WHERE conversation_id = ? AND user_id = ? LIMIT 1");
    q.bind(1, conversation_id).bind(2, user_id);
    return q.step();
}

bool conversation_exists(Db& db, const std::string& conversation_id) {
    Stmt q(db, "SELECT 1 FROM conversations WHERE conversation_id = ?");
    q.bind(1, conversation_id);
    return q.step();
}

// Reads only the row with the highest sequence and decodes no record. An account without
// transitions gives nullopt.
std::optional<TrustHead> trust_head(Db& db, const std::string& user_id) {
    Stmt q(db,
           "SELECT sequence, head_hash, revocation_epoch FROM trust_transitions WHERE user_id = ? "
           "ORDER BY sequence DESC LIMIT 1");
    q.bind(1, user_id);
    if (!q.step()) return std::nullopt;
    TrustHead h;
    h.sequence = static_cast<std::uint64_t>(q.i64(0));
    const auto hash = q.blob(1);
    // Bounded by the shorter side, so a stored hash of another length cannot overrun h.hash; bytes
    // not covered stay zero.
    std::copy_n(hash.begin(), std::min(hash.size(), h.hash.size()), h.hash.begin());
    h.revocation_epoch = static_cast<std::uint64_t>(q.i64(2));
    return h;
}

// Adding A, adding B and then revoking A yields A inactive and B active. Revoked devices stay in
// the list, so callers must test active.
std::vector<ChainDevice> chain_devices(Db& db, const std::string& user_id) {
    std::vector<ChainDevice> out;
    Stmt q(db, "SELECT body FROM trust_transitions WHERE user_id = ? ORDER BY sequence");
    q.bind(1, user_id);
    while (q.step()) {
        const auto body = q.blob(0);
        auto record = dt::decode_transition(body);
        // Skipping an unreadable row could miss a revocation and leave that device active, so the
        // whole replay fails.
        if (!record) throw DbError("stored trust transition does not decode");
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const ChainDevice& d) { return d.device_id == record->subject_device_id; });
        if (record->kind == dt::TransitionKind::Revoke) {
            if (it != out.end()) it->active = false;
        } else if (it == out.end()) {
            // Only a device's first appearance adds it. A later record for the same device neither
            // replaces its keys nor makes it active again after a revocation.
            out.push_back({record->subject_device_id, record->subject_signing_key, record->subject_olm_key, true});
        }
    }
    return out;
}

std::vector<RosterAccount> conversation_roster(Db& db, const std::string& conversation_id) {
    std::vector<std::string> users;
    {
        // A member may have several rows; grouping gives each account once, placed by its lowest
        // position.
        Stmt q(db,
               "SELECT user_id FROM conversation_members WHERE conversation_id = ? GROUP BY user_id "
               "ORDER BY MIN(position)");
        q.bind(1, conversation_id);
        while (q.step()) users.push_back(q.text(0));
    }
    std::vector<RosterAccount> out;
    for (const auto& user : users) {
        auto head = trust_head(db, user);
        if (!head) refuse(409, "recipient_unavailable", "a member account has no trust chain yet");
        RosterAccount account{user, *head, {}};
        for (const auto& device : chain_devices(db, user)) {
            if (!device.active) continue;
            // The devices table must agree with the chain: a device active in the chain is left
            // out if its row is revoked or has no bundle.
            Stmt q(db, "SELECT bundle_canonical, bundle_json FROM devices WHERE device_id = ? AND revoked = 0 "
                       "AND bundle_canonical IS NOT NULL");
            const auto id = device.device_id.to_string();
            q.bind(1, id);
            if (q.step()) account.devices.push_back({id, q.blob(0), q.is_null(1) ? std::vector<std::uint8_t>{} : q.blob(1)});
        }
        // One device with keys is enough. An account with none refuses the whole roster, so
        // callers do not get a partial one.
        if (account.devices.empty()) refuse(409, "recipient_unavailable", "a member account has no published keys");
        out.push_back(std::move(account));
    }
    return out;
}

}  // namespace quoralin::server
