#include "quoralin/multi_device/bootstrap.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "quoralin/crypto/identity.hpp"
#include "quoralin/crypto/snapshot.hpp"
#include "quoralin/multi_device/link_flows.hpp"
#include "quoralin/multi_device/trust_store.hpp"
#include "quoralin/multi_device/trust_sync.hpp"
#include "quoralin/store/account.hpp"

namespace quoralin::multi_device {
namespace {

// Loads what the genesis needs and builds it; any failure here ends the bootstrap at once.
Result<SignedTransition> found_genesis(const TrustBootstrapInput& input, std::string& display_name) {
    namespace cs = client_core::store;
    auto account = cs::load_local_account(input.store);
    if (!account) return fail(std::move(account.error()).context("local account is unavailable for trust genesis"));
    if (!*account) return fail("local account is unavailable for trust genesis");
    auto snapshot = cs::load_crypto_snapshot(input.store);
    if (!snapshot) return fail(std::move(snapshot.error()).context("local identity is unavailable for trust genesis"));
    if (!*snapshot) return fail("local identity is unavailable for trust genesis");
    const std::string_view json(reinterpret_cast<const char*>((*snapshot)->data()), (*snapshot)->size());
    auto state = crypto::decode_crypto_snapshot(json, input.state_key);
    if (!state) return fail(std::move(state.error()));
    auto keys = crypto::local_identity_keys(*state);
    if (!keys) return fail(std::move(keys.error()));
    DeliveryKeyBundle local;
    local.device_id = keys->device_id;
    local.signing_key = keys->ed25519;
    local.olm_key = keys->curve25519;
    display_name = (*account)->display_name;
    const auto now = input.now_ms ? input.now_ms() : system_now_ms();
    const auto& crypto_state = *state;
    return build_local_genesis((*account)->user_id, local, now, [&](device_trust::ByteView message) {
        return crypto::sign_with_device_key(crypto_state, message);
    });
}

}  // namespace

std::uint64_t system_now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Status run_trust_bootstrap(const TrustBootstrapInput& input) {
    auto pinned = trust_store::load_trust_checkpoint(input.store);
    if (!pinned) return fail(std::move(pinned.error()));
    if (*pinned) return {};
    auto session = MultiDeviceSession::create(input.store, input.origin, input.access_token, input.device_id,
                                              input.transport);
    if (!session) return fail(std::move(session.error()));
    if (refresh_trust_chain(*session)) return {};

    std::string display_name;
    auto genesis = found_genesis(input, display_name);
    if (!genesis) return fail(std::move(genesis.error()));
    // A failed registration still goes on: another device or an earlier run may have founded
    // the chain, and the second refresh tells. When it fails too, the registration's failure is
    // its cause.
    auto created = create_trust_genesis(*session, *genesis, display_name, device_platform());
    auto refreshed = refresh_trust_chain(*session);
    if (refreshed) return {};
    if (created) return fail(std::move(refreshed.error()));
    // Of kind internal: the sync loop then waits its idle delay between starts, not the offline one,
    // which an offline client at rest would otherwise wake for every few seconds.
    Error cause = Error(created.error().full()).context("create the trust chain");
    const auto& outer = refreshed.error().chain();
    for (auto it = outer.rbegin(); it != outer.rend(); ++it) cause = std::move(cause).context(*it);
    return fail(std::move(cause));
}

}  // namespace quoralin::multi_device
