/*
 * Makes sure this device has an end-to-end identity and that the server holds its current public
 * bundle. ensure_identity_published loads or creates the identity, hashes the public bundle and
 * compares the digest with the one stored after the last accepted upload, so it goes to the
 * network only when something changed. peer_safety_code reads the stored account and derives the
 * code for one peer from it.
 */
#include "quoralin/crypto/publication.hpp"

#include <quoralin/primitives/sha256.hpp>
#include <quoralin/records/outbox.hpp>

#include "quoralin/crypto/outgoing.hpp"
#include "quoralin/crypto/snapshot.hpp"
#include "quoralin/store/account.hpp"
#include "state_io.hpp"

namespace quoralin::crypto {

namespace store = client_core::store;

namespace {

using records::as_bytes;

// This lock is held across the network request, so two threads cannot publish at once.
// load_or_create takes the crypto state lock inside it; taking the two in the opposite order
// elsewhere could deadlock.
std::mutex& publication_mutex() {
    static std::mutex m;
    return m;
}

// Creates and stores an identity only when the store has none, in one compare-and-swap
// transaction; a concurrent creator's identity wins and is the one we go on with.
Result<crypto::DeviceCryptoState> load_or_create(const CryptoClient& client) {
    std::lock_guard<std::mutex> guard(crypto_state_mutex());
    // The second pass serves the writer that lost the race: its save came back stale, so it loads
    // the identity the winner stored.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto loaded = load_state(client);
        if (loaded) return std::move(loaded->state);
        // load_state fails both for an empty store and for a snapshot it cannot decode. Reading
        // the raw snapshot tells them apart, and only the empty store goes on to a new identity.
        auto stored = store::load_crypto_snapshot(client.store);
        if (!stored) return fail(std::move(stored.error()));
        if (*stored) return fail(std::move(loaded.error()));  // a snapshot that does not decode
        auto state = crypto::create_device_identity(client.device_id);
        if (!state) return fail(std::move(state.error()));
        auto bytes = crypto::encode_crypto_snapshot(*state, client.pickle_key);
        if (!bytes) return fail(std::move(bytes.error()));
        auto saved = store::save_crypto_snapshot(client.store, store::SnapshotExpectation::none(), as_bytes(*bytes));
        if (saved) return std::move(*state);
        if (saved.error().kind() != ErrorKind::stale) return fail(std::move(saved.error()));
    }
    return fail("E2EE identity creation raced with another writer");
}

std::string digest_hex(std::string_view text) { return records::hex_encode(primitives::sha256(as_bytes(text))); }

}  // namespace

Status ensure_identity_published(const CryptoClient& client) {
    std::lock_guard<std::mutex> publishing(publication_mutex());
    auto state = load_or_create(client);
    if (!state) return fail(std::move(state.error()));
    if (state->device_id != client.device_id) return fail("stored E2EE identity belongs to another device");

    auto bundle = crypto::public_bundle_json(*state);
    if (!bundle) return fail(std::move(bundle.error()));
    const std::string digest = digest_hex(*bundle);
    auto flag = store::get_metadata(client.store, kIdentityPublishedKey);
    if (!flag) return fail(std::move(flag.error()));
    auto published = store::get_metadata(client.store, kPublishedBundleDigestKey);
    if (!published) return fail(std::move(published.error()));
    // The flag alone is not enough: a changed bundle has another digest and is sent again.
    if (*flag == "1" && *published == digest) return {};

    records::PublishKeyBundleRequest body;
    body.key_bundle.assign(bundle->begin(), bundle->end());
    auto text = records::write(body);
    if (!text) return fail(std::move(text.error()).context("encode key bundle publication"));
    auto response = client.endpoint->send({"PUT", "/v1/devices/" + client.device_id.to_string() + "/keys", *text});
    if (!response) return fail(std::move(response.error()));
    // Only a 2xx answer means the server holds the bundle; a redirect or 1xx does not.
    if (response->status < 200 || response->status > 299)
        return fail(kind_of_status(response->status), "device key publication rejected with HTTP " + std::to_string(response->status));
    // The digest is written before the flag. If the first publication stops between the two
    // writes, the flag is still unset and the next call repeats the upload.
    if (auto s = store::set_metadata(client.store, kPublishedBundleDigestKey, digest); !s) return s;
    return store::set_metadata(client.store, kIdentityPublishedKey, "1");
}

Result<std::string> peer_safety_code(const CryptoClient& client, const crypto::Uuid& peer_device_id) {
    auto state = load_e2ee_account(client);
    if (!state) return fail(std::move(state.error()));
    return crypto::safety_code(*state, peer_device_id);
}

}  // namespace quoralin::crypto
