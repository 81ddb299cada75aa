/*
 * Builds the stores, devices and chains that the other tests work on. A TestDevice holds a real
 * signing key, and a TestChain grows by having such devices sign genesis, admit and revoke steps.
 * Every step passes through push, which replays the whole chain, so transitions and roster agree
 * after each successful call. Failures throw, because gtest's ASSERT macros cannot be used in
 * constructors or in functions that return a value.
 */
#include "support.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

#include "quoralin/multi_device/trust_names.hpp"
#include "quoralin/primitives/random.hpp"

namespace quoralin::multi_device::test {

TempStore::TempStore() {
    const auto base = std::filesystem::temp_directory_path();
    Uuid r = random_id();
    // A random name gives each store its own directory, so tests running side by side do not share
    // a database.
    dir_ = base / ("quoralin-md-" + r.to_string());
    std::filesystem::create_directories(dir_);
    auto opened = client_core::store::open_local_store(dir_ / "client.sqlite3", {});
    if (!opened) throw std::runtime_error(opened.error().full());
    store_.emplace(std::move(*opened));
}

TempStore::~TempStore() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
}

Uuid random_id() {
    return records::Uuid::random_v4();
}

TestDevice TestDevice::make() {
    primitives::ensure_sodium();
    TestDevice d;
    d.id = random_id();
    crypto_sign_keypair(d.signing_key.data(), d.secret.data());
    // Only the public halves of the two Curve25519 pairs are kept. This scratch secret is
    // overwritten for the second key and then dropped, unlike d.secret, which signs.
    std::array<std::uint8_t, 32> secret{};
    primitives::random_bytes(secret);
    crypto_scalarmult_base(d.olm_key.data(), secret.data());
    primitives::random_bytes(secret);
    crypto_scalarmult_base(d.fallback_key.data(), secret.data());
    return d;
}

TransitionSigner TestDevice::signer() const {
    // Copied into the lambda so that the signer stays usable after the device is gone.
    auto sk = secret;
    return [sk](device_trust::ByteView message) {
        Signature64 sig{};
        crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
        return sig;
    };
}

void TestChain::push(SignedTransition t) {
    transitions.push_back(t);
    // Replayed from the genesis without a pin, so an invalid step throws here and not later in
    // some test.
    auto replayed = verify_trust_chain(transitions, std::nullopt);
    if (!replayed) throw std::runtime_error(replayed.error().full());
    roster = std::move(*replayed);
}

void TestChain::genesis(const TestDevice& first) {
    auto g = build_local_genesis(account, first.bundle(), 1000, first.signer());
    if (!g) throw std::runtime_error(g.error().full());
    push(*g);
}

void TestChain::admit(const TestDevice& actor, const TestDevice& target) {
    Hash32 transcript{};
    primitives::random_bytes(transcript);
    // Times are fixed for each kind of step, so an admit that follows a revoke carries 2000 after
    // 3000.
    auto t = build_admit_transition(roster, actor.id, target.bundle(), transcript, 2000, actor.signer());
    if (!t) throw std::runtime_error(t.error().full());
    push(*t);
}

void TestChain::revoke(const TestDevice& actor, const TestDevice& target) {
    auto t = build_revocation_transition(roster, actor.id, target.id, device_trust::kReasonSiblingRevoked, 3000,
                                         actor.signer());
    if (!t) throw std::runtime_error(t.error().full());
    push(*t);
}

AccountDevice listed(const TestDevice& d, AccountDeviceState state, bool current, std::int64_t added_at_ms) {
    return AccountDevice{d.id, "Laptop", "windows", state, added_at_ms, std::nullopt, current};
}

}  // namespace quoralin::multi_device::test
