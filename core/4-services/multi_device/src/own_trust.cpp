/*
 * Supplies the account's verified devices to client code and gives it a way to refresh them. The
 * device list is read from local storage alone, by way of the pinned checkpoint; only the refresh
 * callback opens a session. The two callbacks share no state in memory, so refreshed trust shows
 * up in the list through the store.
 */
#include "quoralin/multi_device/own_trust.hpp"

#include "quoralin/multi_device/trust_store.hpp"

namespace quoralin::multi_device {

Result<std::vector<client_core::VerifiedOwnDevice>> verified_own_devices(const client_core::store::ClientStore& store) {
    auto pinned = trust_store::load_trust_checkpoint(store);
    if (!pinned) return fail(std::move(pinned.error()));
    std::vector<client_core::VerifiedOwnDevice> out;
    // With nothing pinned yet the answer is an empty list, not an error.
    if (!*pinned) return out;
    auto roster = trust_store::load_verified_roster(store, **pinned);
    if (!roster) return fail(std::move(roster.error()));
    // A pin without a usable roster snapshot falls back to replaying the stored transitions, which
    // is slower but gives the same kind of roster.
    if (!*roster) {
        roster = trust_store::load_verified_trust_chain(store);
        if (!roster) return fail(std::move(roster.error()));
        if (!*roster) return out;
    }
    for (const auto& [id, device] : (*roster)->devices) {
        // The roster also keeps devices that are no longer active, and those must not be offered
        // as trusted.
        if (device.state != AccountDeviceState::active) continue;
        client_core::VerifiedOwnDevice own;
        own.device_id = crypto::Uuid(id);
        own.bundle.device_id = own.device_id;
        own.bundle.ed25519 = device.signing_key;
        own.bundle.curve25519 = device.olm_key;
        out.push_back(std::move(own));
    }
    return out;
}

client_core::OwnAccountTrust make_own_account_trust(client_core::store::ClientStore store,
                                                    const device_trust::Uuid& account_id,
                                                    std::function<Result<MultiDeviceSession>()> make_session) {
    client_core::OwnAccountTrust trust;
    trust.account_id = crypto::Uuid(account_id);
    // The lambda holds its own copy of the store handle, so it can outlive this call.
    trust.verified_devices = [store]() { return verified_own_devices(store); };
    trust.refresh = [make_session = std::move(make_session)]() -> Status {
        // An empty std::function would throw when called, so it is turned into an ordinary failure
        // first. Each refresh asks for a new session.
        if (!make_session) return fail("multi-device session is unavailable");
        auto session = make_session();
        if (!session) return fail(std::move(session.error()));
        auto refreshed = refresh_trust_chain(*session);
        if (!refreshed) return fail(std::move(refreshed.error()));
        return {};
    };
    return trust;
}

}  // namespace quoralin::multi_device
