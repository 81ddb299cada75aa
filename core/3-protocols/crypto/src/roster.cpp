/*
 * Turns the server's delivery roster into a list of devices to encrypt for, and converts delivery
 * key bundles to and from their fixed binary form. fetch_delivery_roster does the request and
 * hands a 2xx body to verify_delivery_roster, which checks the conversation, collects trust heads
 * and devices, and compares this account's other devices with the locally verified ones. The
 * sender helpers decode bundles from roster devices into a map keyed by device id.
 */
#include "quoralin/crypto/roster.hpp"

#include <algorithm>

namespace quoralin::crypto {
namespace {

using crypto::Bytes;
using crypto::Uuid;
using records::DeliveryAccount;

// This account's devices in the roster (other than this one) must be ones we verified, with the
// same keys; the server's word alone does not add a device that can read our messages.
Status check_own_devices(const CryptoClient& client, const std::vector<DeliveryAccount>& accounts, bool& matched) {
    // The two results mean different things: a failed Status says the check could not be made,
    // while matched set to false says it was made and a device did not fit. Only the second leads
    // the caller to refresh and try again.
    matched = true;
    if (!client.own_trust.verified_devices) return fail("the verified devices of this account are unavailable");
    auto verified = client.own_trust.verified_devices();
    if (!verified) return fail(std::move(verified.error()).context("load the verified devices of this account"));
    for (const auto& account : accounts) {
        if (account.account_id != client.own_trust.account_id) continue;
        for (const auto& device : account.devices) {
            if (device.device_id == client.device_id) continue;
            auto known = std::find_if(verified->begin(), verified->end(),
                                      [&](const VerifiedOwnDevice& v) { return v.device_id == device.device_id; });
            // The trust chain binds the identity keys only; the fallback key rotates freely.
            auto bytes = records::base64url_decode(device.key_bundle);
            // Text that is not valid base64url becomes a failed bundle here, so it counts as a
            // mismatch like wrong keys do and does not end the check with an error.
            auto bundle = bytes ? decode_delivery_bundle(*bytes) : Result<crypto::DeliveryKeyBundle>(fail("undecodable"));
            if (known == verified->end() || !bundle || bundle->device_id != device.device_id ||
                bundle->ed25519 != known->bundle.ed25519 || bundle->curve25519 != known->bundle.curve25519) {
                matched = false;
                return {};
            }
        }
    }
    return {};
}

}  // namespace

Result<VerifiedDeliveryRoster> verify_delivery_roster(const CryptoClient& client, const Uuid& conversation_id,
                                                      std::string_view body) {
    auto roster = records::parse<records::DeliveryRoster>(body);
    if (!roster) return fail(std::move(roster.error()).context("decode verified delivery roster"));
    auto& accounts = roster->accounts;
    // A roster for another conversation is refused even if it parses, as is one without accounts.
    if (roster->conversation_id != conversation_id || accounts.empty())
        return fail("verified delivery roster binding mismatch");

    VerifiedDeliveryRoster out;
    out.heads.reserve(accounts.size());
    for (auto& account : accounts) {
        const auto& boundary = account.boundary;
        auto head = records::base64url_decode(boundary.head_hash);
        if (!head) return fail(std::move(head.error()).context("decode delivery trust head"));
        // The decoded hash serves only for this length check; the head keeps the text form as
        // received.
        if (head->size() != 32) return fail("delivery trust head has invalid length");
        out.heads.push_back({account.account_id, boundary.sequence, boundary.head_hash, boundary.revocation_epoch});
        for (auto& device : account.devices)
            if (device.device_id != client.device_id) out.devices.push_back(device);
    }
    // unique drops only neighbouring duplicates, so the list must be sorted by id first. The
    // stable sort keeps roster order among equal ids, so for B1, A, B2 with B listed twice the
    // result is A, B1.
    std::stable_sort(out.devices.begin(), out.devices.end(),
                     [](const DeliveryDevice& a, const DeliveryDevice& b) { return a.device_id < b.device_id; });
    out.devices.erase(std::unique(out.devices.begin(), out.devices.end(),
                                  [](const DeliveryDevice& a, const DeliveryDevice& b) { return a.device_id == b.device_id; }),
                      out.devices.end());

    // The check reads the parsed accounts, not the sorted output. After one refresh it asks for
    // the verified devices again, so newly verified ones count; a second mismatch is final.
    bool matched = false;
    if (auto s = check_own_devices(client, accounts, matched); !s) return fail(std::move(s.error()));
    if (!matched) {
        if (!client.own_trust.refresh) return fail(kUnverifiedOwnDeviceError);
        if (auto s = client.own_trust.refresh(); !s) return fail(std::move(s.error()).context("refresh account trust"));
        if (auto s = check_own_devices(client, accounts, matched); !s) return fail(std::move(s.error()));
        if (!matched) return fail(kUnverifiedOwnDeviceError);
    }
    return out;
}

// body_error matters only for a 2xx answer; for other statuses the status alone picks the error
// text.
Result<VerifiedDeliveryRoster> fetch_delivery_roster(const CryptoClient& client, const Uuid& conversation_id) {
    auto response = client.endpoint->send({"GET", "/v2/conversations/" + conversation_id.to_string() + "/delivery-roster", {}});
    if (!response) return fail(std::move(response.error()));
    const int status = response->status;
    if (status >= 200 && status <= 299) {
        if (response->body_error) return fail(Error(*response->body_error).context("decode verified delivery roster"));
        return verify_delivery_roster(client, conversation_id, response->body);
    }
    if (status == 401 || status == 403) return fail("authorization expired; sign in again");
    if (status == 404) return fail("conversation is no longer available");
    if (status == 409) return fail("recipient device is unavailable; ask the recipient to open or update the app");
    return fail(kind_of_status(status), "delivery roster rejected with HTTP " + std::to_string(status));
}

// The layout is a 2-byte version, the 16-byte device id and three 32-byte keys: 2 + 16 + 3 * 32 =
// 114 bytes. The key order must match the offsets in decode_delivery_bundle.
Bytes encode_delivery_bundle(const crypto::DeliveryKeyBundle& b) {
    Bytes out{0x00, 0x01};
    out.reserve(114);
    out.insert(out.end(), b.device_id.bytes().begin(), b.device_id.bytes().end());
    for (const auto* key : {&b.ed25519, &b.curve25519, &b.fallback_key}) out.insert(out.end(), key->begin(), key->end());
    return out;
}

// The exact size is checked first, which keeps the fixed offsets in range: id at 2, then keys at
// 18, 50 and 82, the last ending at 114. Trailing bytes are refused too.
Result<crypto::DeliveryKeyBundle> decode_delivery_bundle(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 114 || bytes[0] != 0x00 || bytes[1] != 0x01)
        return fail("delivery key bundle is not canonical VELK v1");
    crypto::DeliveryKeyBundle b;
    std::array<std::uint8_t, 16> id{};
    std::copy_n(bytes.begin() + 2, 16, id.begin());
    b.device_id = Uuid(id);
    std::copy_n(bytes.begin() + 18, 32, b.ed25519.begin());
    std::copy_n(bytes.begin() + 50, 32, b.curve25519.begin());
    std::copy_n(bytes.begin() + 82, 32, b.fallback_key.begin());
    return b;
}

Result<std::pair<Uuid, crypto::DeliveryKeyBundle>> decode_sender_bundle(const DeliveryDevice& device) {
    auto bytes = records::base64url_decode(device.key_bundle);
    if (!bytes) return fail(std::move(bytes.error()).context("decode sender delivery key bundle"));
    auto bundle = decode_delivery_bundle(*bytes);
    if (!bundle) return fail(std::move(bundle.error()));
    // The id inside the bundle must be the one the roster lists, or the keys would be filed under
    // a different device.
    if (bundle->device_id != device.device_id) return fail("sender delivery bundle binding mismatch");
    return std::pair{device.device_id, *bundle};
}

// One device that does not decode fails the whole call, so the caller gets no partial map.
Result<SenderBundleMap> collect_sender_bundles(std::vector<DeliveryDevice> devices) {
    SenderBundleMap out;
    for (const auto& d : devices) {
        auto pair = decode_sender_bundle(d);
        if (!pair) return fail(std::move(pair.error()));
        out.insert(std::move(*pair));
    }
    return out;
}

}  // namespace quoralin::crypto
