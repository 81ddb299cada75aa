#pragma once
// Temp stores, signing devices with real Ed25519 keys, and chains built with the client's own
// transition builders.
#include <filesystem>
#include <string>
#include <vector>

#include "quoralin/multi_device/trust_sync.hpp"
#include "quoralin/store/client_store.hpp"

namespace quoralin::multi_device::test {

using device_trust::Signature64;
using device_trust::SignedTransition;

class TempStore {
public:
    TempStore();
    ~TempStore();
    TempStore(const TempStore&) = delete;
    TempStore& operator=(const TempStore&) = delete;
    const client_core::store::ClientStore& store() const { return *store_; }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::optional<client_core::store::ClientStore> store_;
};

struct TestDevice {
    Uuid id{};
    Key32 signing_key{};
    std::array<std::uint8_t, 64> secret{};
    Key32 olm_key{};
    Key32 fallback_key{};

    static TestDevice make();
    DeliveryKeyBundle bundle() const { return {id, signing_key, olm_key, fallback_key}; }
    TransitionSigner signer() const;
};

Uuid random_id();

// A chain grown with the client's builders; `roster` is its verified replay.
struct TestChain {
    Uuid account = random_id();
    std::vector<SignedTransition> transitions;
    VerifiedRoster roster;

    void genesis(const TestDevice& first);
    void admit(const TestDevice& actor, const TestDevice& target);
    void revoke(const TestDevice& actor, const TestDevice& target);

private:
    void push(SignedTransition t);
};

// One listed device agreeing with the chain's roster.
AccountDevice listed(const TestDevice& d, AccountDeviceState state, bool current, std::int64_t added_at_ms = 1000);

}  // namespace quoralin::multi_device::test
