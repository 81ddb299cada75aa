/*
 * Turns a device's crypto state into one JSON text and back. Encoding pickles the account and the
 * sessions under the caller's key and writes the key bundles beside them. Decoding reads the text
 * into a plain record first, then verifies the bundles, unpickles with the same key and checks
 * that the account fits the stored public bundle. Both directions stop at the first failure, so a
 * caller gets a complete state or an error.
 */
#include "quoralin/crypto/snapshot.hpp"

#include "identity_json.hpp"

namespace quoralin::crypto {

Result<std::string> encode_crypto_snapshot(const DeviceCryptoState& state, const PickleKey& key) {
    // One flat list: a peer with two sessions gives two entries with the same peer_device_id.
    // Their order is kept, and decoding rebuilds each peer's list in that order.
    json::Ordered sessions = json::Ordered::array();
    for (const auto& [peer, list] : state.sessions) {
        for (const auto& session : list) {
            auto pickle = session.pickle(key);
            if (!pickle) return fail(std::move(pickle.error()).context("encode encrypted crypto snapshot"));
            json::Ordered entry = json::Ordered::object();
            entry["peer_device_id"] = peer.text();
            entry["pickle"] = std::move(*pickle);
            sessions.push_back(std::move(entry));
        }
    }
    auto account = state.account.pickle(key);
    if (!account) return fail(std::move(account.error()).context("encode encrypted crypto snapshot"));
    json::Ordered pins = json::Ordered::array();
    // The map key is not written, because decoding takes it from the device_id inside the bundle.
    for (const auto& [id, bundle] : state.peer_pins) {
        (void)id;
        pins.push_back(bundle_to_json(bundle));
    }
    json::Ordered doc = json::Ordered::object();
    // Decoding accepts this number only, so a change of layout has to be made on both sides.
    doc["version"] = 1;
    doc["device_id"] = state.device_id.text();
    doc["public_bundle"] = bundle_to_json(state.public_bundle);
    doc["account_pickle"] = std::move(*account);
    doc["sessions"] = std::move(sessions);
    doc["peer_pins"] = std::move(pins);
    auto text = json::write(doc);
    if (!text) return fail(std::move(text.error()).context("encode encrypted crypto snapshot"));
    return text;
}

namespace {

// The snapshot after its JSON types were checked: the pickles are still encrypted, and the parts
// have not been compared with each other.
struct SnapshotRecord {
    std::uint8_t version = 0;
    Uuid device_id;
    DeviceKeyBundle public_bundle;
    std::string account_pickle;
    std::vector<std::pair<Uuid, std::string>> sessions;
    std::vector<DeviceKeyBundle> peer_pins;
};

Result<SnapshotRecord> read_snapshot(std::string_view text) {
    auto j = json::parse(text);
    if (!j) return fail(std::move(j.error()));
    // The indexes used below follow this list of names, so inserting a name in the middle shifts
    // those after it.
    auto f = json::Fields::read(*j, "struct EncryptedSnapshot",
                                {"version", "device_id", "public_bundle", "account_pickle", "sessions", "peer_pins"});
    if (!f) return fail(std::move(f.error()));
    SnapshotRecord r;
    // Only the range of a byte is checked here: 2 passes and is refused later by
    // decode_crypto_snapshot, while 256 already fails as a value.
    auto version = json::as_u8((*f)[0]);
    if (!version) return fail(std::move(version.error()));
    r.version = *version;
    auto id = json::as_uuid((*f)[1]);
    if (!id) return fail(std::move(id.error()));
    r.device_id = *id;
    auto bundle = bundle_from_json((*f)[2]);
    if (!bundle) return fail(std::move(bundle.error()));
    r.public_bundle = std::move(*bundle);
    auto account = json::as_string((*f)[3]);
    if (!account) return fail(std::move(account.error()));
    r.account_pickle = std::move(*account);
    auto sessions = json::as_array((*f)[4]);
    if (!sessions) return fail(std::move(sessions.error()));
    // The first dereference opens the result, the second the pointer to the array inside j, which
    // lives until this function returns.
    for (const auto& e : **sessions) {
        auto sf = json::Fields::read(e, "struct EncryptedSession", {"peer_device_id", "pickle"});
        if (!sf) return fail(std::move(sf.error()));
        auto peer = json::as_uuid((*sf)[0]);
        if (!peer) return fail(std::move(peer.error()));
        auto pickle = json::as_string((*sf)[1]);
        if (!pickle) return fail(std::move(pickle.error()));
        r.sessions.emplace_back(*peer, std::move(*pickle));
    }
    auto pins = json::as_array((*f)[5]);
    if (!pins) return fail(std::move(pins.error()));
    for (const auto& e : **pins) {
        auto pin = bundle_from_json(e);
        if (!pin) return fail(std::move(pin.error()));
        r.peer_pins.push_back(std::move(*pin));
    }
    return r;
}

}  // namespace

Result<DeviceCryptoState> decode_crypto_snapshot(std::string_view text, const PickleKey& key) {
    auto record = read_snapshot(text);
    if (!record) return fail(std::move(record.error()).context("decode encrypted crypto snapshot"));
    // Checked after the whole record was read, so a text with other fields may fail in
    // read_snapshot before its version is looked at.
    if (record->version != 1) return fail("unsupported crypto snapshot version");
    // Comes before any unpickling: the bundle has to be valid for the device id stored beside it.
    if (auto s = verify_device_key_bundle(record->public_bundle, record->device_id); !s) return fail(std::move(s.error()));
    auto account = olm::Account::unpickle(key, record->account_pickle);
    if (!account) return fail(std::move(account.error()).context("decrypt Olm account"));
    auto curve = account->curve25519_key();
    auto ed = account->ed25519_key();
    // Ties the decrypted account to the public bundle. Without this, a snapshot could join one
    // account's private keys to another account's public identity.
    if (!curve || !ed || *curve != record->public_bundle.curve25519 || *ed != record->public_bundle.ed25519)
        return fail("crypto snapshot public identity mismatch");

    std::map<Uuid, std::vector<olm::Session>> sessions;
    for (const auto& [peer, pickle] : record->sessions) {
        auto session = olm::Session::unpickle(key, pickle);
        if (!session) return fail(std::move(session.error()).context("decrypt Olm session"));
        // The first session of a peer creates its list. A peer with an empty list wrote no entry
        // when encoding, so it is absent after a round trip.
        sessions[peer].push_back(std::move(*session));
    }
    std::map<Uuid, DeviceKeyBundle> pins;
    for (auto& pin : record->peer_pins) {
        // A pin has no id stored beside it, so it is verified against the one it carries.
        if (auto s = verify_device_key_bundle(pin, pin.device_id); !s) return fail(std::move(s.error()));
        // Copied out first, so that the map key does not depend on the bundle moved in the same
        // call.
        auto id = pin.device_id;
        // emplace leaves an existing entry alone and reports false, so two pins for one device are
        // an error and neither silently wins.
        if (!pins.emplace(id, std::move(pin)).second) return fail("duplicate peer key pin");
    }
    return DeviceCryptoState{std::move(*account), std::move(record->public_bundle), std::move(sessions), std::move(pins),
                             record->device_id};
}

}  // namespace quoralin::crypto
