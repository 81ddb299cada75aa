/*
 * Supplies test devices and the roster JSON that a fake endpoint can serve. Constructing a Device
 * opens its own store, sets up its client and publishes its identity; state then reads the
 * resulting account back, and roster_json encodes such states as key bundles.
 */
#include "fake_service.hpp"

#include <gtest/gtest.h>

#include "quoralin/crypto/publication.hpp"
#include "quoralin/crypto/roster.hpp"

namespace quoralin::crypto::test {

std::string head_hash_text() {
    Bytes h(32, 0x5a);
    return records::base64url_encode(h);
}

std::string bundle_text(const DeviceCryptoState& state) {
    return records::base64url_encode(client_core::encode_delivery_bundle(delivery_of(state)));
}

nlohmann::ordered_json roster_json(const Uuid& conversation, const std::vector<RosterAccount>& accounts) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // Lists start as array(), so an empty one is written as [] and not null. The devices are held
    // by pointer and must outlive the call.
    for (const auto& a : accounts) {
        nlohmann::ordered_json devices = nlohmann::ordered_json::array();
        for (const auto* d : a.devices)
            devices.push_back({{"device_id", d->device_id.to_string()}, {"key_bundle", bundle_text(*d)}});
        list.push_back({{"account_id", a.account_id.to_string()},
                        {"boundary", {{"sequence", 7}, {"head_hash", head_hash_text()}, {"revocation_epoch", 1}}},
                        {"devices", devices}});
    }
    return {{"conversation_id", conversation.to_string()}, {"accounts", list}};
}

Device::Device(const std::filesystem::path& folder, FakeEndpoint& endpoint, const Uuid& account_id) {
    // Naming the file by device id lets several devices share one folder.
    auto store = client_core::store::open_local_store(folder / (id.to_string() + ".sqlite3"));
    if (!store) {
        ADD_FAILURE() << store.error().full();
        return;
    }
    client.emplace(CryptoClient{*store, id, key, &endpoint, {account_id, {}, {}}});
    // Reads verified_own at each call, so later changes to it take effect. The captured this
    // requires the Device to stay at its address.
    client->own_trust.verified_devices = [this]() -> Result<std::vector<client_core::VerifiedOwnDevice>> {
        return verified_own;
    };
    // Registered before publishing, which runs in this constructor.
    endpoint.on("PUT /v1/devices/" + id.to_string() + "/keys", [](const HttpRequest&) -> Result<HttpResponse> {
        return HttpResponse{204, "", std::nullopt};
    });
    auto published = client_core::ensure_identity_published(*client);
    if (!published) ADD_FAILURE() << published.error().full();
}

DeviceCryptoState Device::state() const {
    auto s = client_core::load_e2ee_account(*client);
    if (!s) ADD_FAILURE() << s.error().full();
    return std::move(s.value());
}

}  // namespace quoralin::crypto::test
