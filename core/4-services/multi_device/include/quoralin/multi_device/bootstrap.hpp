#pragma once
// The sync loop's trust bootstrap: before its first pass the loop makes sure a checkpoint is
// pinned, founding the account's chain with this device's genesis when the server has none.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quoralin/crypto/secure.hpp"
#include "quoralin/multi_device/session.hpp"
#include "quoralin/common/result.hpp"

namespace quoralin::multi_device {

struct TrustBootstrapInput {
    client_core::store::ClientStore store;
    std::string origin;  // the build's service origin
    std::string access_token;
    device_trust::Uuid device_id{};
    crypto::PickleKey state_key;                  // opens the stored crypto snapshot
    std::shared_ptr<HttpTransport> transport;     // none: HTTPS with the default limits
    std::function<std::uint64_t()> now_ms;        // none: the system clock (0 before 1970)
};

// Success means a checkpoint is pinned. On failure the sync loop posts the device-trust state
// "unavailable" with online off and ends without a pass; its next start tries again.
Status run_trust_bootstrap(const TrustBootstrapInput& input);

// Milliseconds since 1970 from the system clock, 0 when it reads earlier.
std::uint64_t system_now_ms();

}  // namespace quoralin::multi_device
