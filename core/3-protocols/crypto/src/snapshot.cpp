/*
 * Converts the device's crypto state to a text record and back, with the account and sessions
 * pickled under the caller's key. Decoding rebuilds the state only after the version, the bundle
 * signatures and the match between account and public bundle have been checked, so a failure
 * leaves the caller with an error and no partial state.
 */
#include "quoralin/crypto/snapshot.hpp"

namespace quoralin::crypto {

Result<std::string> encode_crypto_snapshot(const DeviceCryptoState& state, const PickleKey& key) {
    records::EncryptedSnapshot doc;
    // The map is flattened to one record per session, with the peer id repeated. Decoding appends
    // in the same order, so a peer's sessions keep their sequence.
    for (const auto& [peer, list] : state.sessions) {
        for (const auto& session : list) {
            auto pickle = session.pickle(key);
            if (!pickle) return fail(std::move(pickle.error()).context("encode encrypted crypto snapshot"));
            doc.sessions.push_back({peer, std::move(*pickle)});
        }
    }
    auto account = state.account.pickle(key);
    if (!account) return fail(std::move(account.error()).context("encode encrypted crypto snapshot"));
    for (const auto& [id, bundle] : state.peer_pins) {
        (void)id;
        doc.peer_pins.push_back(bundle);
    }
    doc.version = 1;
    doc.device_id = state.device_id;
    doc.public_bundle = state.public_bundle;
    doc.account_pickle = std::move(*account);
    auto text = records::write(doc);
    if (!text) return fail(std::move(text.error()).context("encode encrypted crypto snapshot"));
    return text;
}

Result<DeviceCryptoState> decode_crypto_snapshot(std::string_view text, const PickleKey& key) {
    auto record = records::parse<records::EncryptedSnapshot>(text);
    if (!record) return fail(std::move(record.error()).context("decode encrypted crypto snapshot"));
    if (record->version != 1) return fail("unsupported crypto snapshot version");
    if (auto s = verify_device_key_bundle(record->public_bundle, record->device_id); !s) return fail(std::move(s.error()));
    auto account = olm::Account::unpickle(key, record->account_pickle);
    if (!account) return fail(std::move(account.error()).context("decrypt Olm account"));
    auto curve = account->curve25519_key();
    auto ed = account->ed25519_key();
    // The public bundle is stored beside the pickled account, so its keys are compared with those
    // the account itself reports.
    if (!curve || !ed || *curve != record->public_bundle.curve25519 || *ed != record->public_bundle.ed25519)
        return fail("crypto snapshot public identity mismatch");

    std::map<Uuid, std::vector<olm::Session>> sessions;
    for (const auto& entry : record->sessions) {
        auto session = olm::Session::unpickle(key, entry.pickle);
        if (!session) return fail(std::move(session.error()).context("decrypt Olm session"));
        sessions[entry.peer_device_id].push_back(std::move(*session));
    }
    std::map<Uuid, DeviceKeyBundle> pins;
    for (auto& pin : record->peer_pins) {
        if (auto s = verify_device_key_bundle(pin, pin.device_id); !s) return fail(std::move(s.error()));
        // The id is copied out first because the emplace below moves the pin. A second pin for the
        // same device fails the decode, since neither could be preferred.
        auto id = pin.device_id;
        if (!pins.emplace(id, std::move(pin)).second) return fail("duplicate peer key pin");
    }
    return DeviceCryptoState{std::move(*account), std::move(record->public_bundle), std::move(sessions), std::move(pins),
                             record->device_id};
}

}  // namespace quoralin::crypto
