/*
 * Makes test devices from a one-byte seed and builds signed transition chains out of them. A chain
 * starts with genesis; admit and revoke then read the last entry for the sequence, parent hash and
 * epoch, sign the new record as the actor and append it. Tests that need a faulty record take one
 * from genesis_record or next_record, change it, and sign it with sign or append it with push,
 * neither of which checks the record.
 */
#pragma once
// Deterministic devices and chains for the trust tests: Ed25519 keys from fixed seeds, so every
// run signs the same bytes.
#include <sodium.h>

#include <vector>

#include "quoralin/primitives/random.hpp"
#include "quoralin/device_trust/labeled_hash.hpp"
#include "quoralin/device_trust/link_records.hpp"
#include "quoralin/device_trust/transition.hpp"
#include "test_support.hpp"

namespace quoralin::device_trust::testing {

struct TestDevice {
    Uuid id{};
    Key32 signing_key{};
    std::array<std::uint8_t, 64> secret_key{};
    Key32 olm_key{};
    Key32 fallback_key{};

    // Seeds differ per device and per key generation, so a re-keyed device gets fresh keys.
    static TestDevice make(std::uint8_t seed, std::uint8_t generation = 0) {
        // libsodium has to be initialised before its key functions are used.
        primitives::ensure_sodium();
        TestDevice d;
        std::array<std::uint8_t, 16> id{};
        // The generation is left out of the id, so make(2, 1) is the same device as make(2) with
        // different keys.
        id[0] = seed;
        id[15] = 0x42;
        d.id = Uuid(id);
        std::array<std::uint8_t, 32> key_seed{};
        key_seed.fill(seed);
        // Seed 2 at generation 1 gives 31 bytes of 2 followed by a 1. The seed and the generation
        // each keep a byte of their own, so different pairs cannot share a key seed.
        key_seed[31] = generation;
        crypto_sign_seed_keypair(d.signing_key.data(), d.secret_key.data(), key_seed.data());
        // These two are hashes of the key seed, not generated key pairs. The differing labels keep
        // them apart.
        d.olm_key = labeled_hash("test/olm", {key_seed});
        d.fallback_key = labeled_hash("test/fallback", {key_seed});
        return d;
    }

    DeliveryKeyBundle bundle() const { return {id, signing_key, olm_key, fallback_key}; }
};

inline Signature64 sign_bytes(const TestDevice& signer, ByteView message) {
    Signature64 sig{};
    // The null skips the length output, since a detached Ed25519 signature always has 64 bytes.
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), signer.secret_key.data());
    return sig;
}

// Signs exactly the encoded record. The signer need not be the actor the record names, which lets
// tests produce a signature by the wrong device.
inline SignedTransition sign(const TrustTransitionRecord& record, const TestDevice& signer) {
    const Bytes encoded = encode_transition(record);
    return {record, sign_bytes(signer, encoded)};
}

inline Uuid test_account() {
    return testing::filled_id(0xac);
}

// Only the low byte of the sequence is kept, so sequences 1 and 257 get the same nonce.
inline Nonce16 nonce_for(std::uint64_t sequence) {
    Nonce16 n{};
    n[0] = 0x4e;
    n[15] = static_cast<std::uint8_t>(sequence);
    return n;
}

// Builds records that continue `chain` correctly; tests then bend single fields.
class ChainBuilder {
public:
    explicit ChainBuilder(Uuid account = test_account()) : account_(account) {}

    std::vector<SignedTransition> chain;

    TrustTransitionRecord genesis_record(const TestDevice& d) const {
        TrustTransitionRecord r;
        r.kind = TransitionKind::Genesis;
        r.account_id = account_;
        r.sequence = 1;
        r.actor_device_id = r.subject_device_id = d.id;
        r.actor_signing_key = r.subject_signing_key = d.signing_key;
        r.subject_olm_key = d.olm_key;
        r.nonce = nonce_for(1);
        r.created_at_ms = 1'700'000'000'000;
        return r;
    }

    TrustTransitionRecord next_record(TransitionKind kind, const TestDevice& actor, const TestDevice& subject) const {
        // The chain must not be empty here, as back() on an empty vector is undefined.
        const SignedTransition& parent = chain.back();
        TrustTransitionRecord r;
        r.kind = kind;
        r.account_id = account_;
        r.sequence = parent.record.sequence + 1;
        r.parent_hash = transition_hash(parent);
        // Only a revoke moves the epoch: after a parent at epoch 0 it gets 1, and an admit stays
        // at 0.
        r.revocation_epoch = parent.record.revocation_epoch + (kind == TransitionKind::Revoke ? 1 : 0);
        r.actor_device_id = actor.id;
        r.actor_signing_key = actor.signing_key;
        r.subject_device_id = subject.id;
        r.subject_signing_key = subject.signing_key;
        r.subject_olm_key = subject.olm_key;
        // Only an admit carries a transcript hash; at sequence 2 it is 32 bytes of 0x72.
        if (kind == TransitionKind::Admit) r.transcript_hash.fill(static_cast<std::uint8_t>(0x70 + r.sequence));
        r.reason = kind == TransitionKind::Revoke ? kReasonSiblingRevoked : kReasonNone;
        r.nonce = nonce_for(r.sequence);
        r.created_at_ms = 1'700'000'000'000 + r.sequence;
        return r;
    }

    ChainBuilder& genesis(const TestDevice& d) {
        chain.push_back(sign(genesis_record(d), d));
        return *this;
    }
    ChainBuilder& admit(const TestDevice& actor, const TestDevice& subject) {
        chain.push_back(sign(next_record(TransitionKind::Admit, actor, subject), actor));
        return *this;
    }
    ChainBuilder& revoke(const TestDevice& actor, const TestDevice& subject, std::uint8_t reason = kReasonSiblingRevoked) {
        auto r = next_record(TransitionKind::Revoke, actor, subject);
        // The reason is set before signing, so the signature covers it.
        r.reason = reason;
        chain.push_back(sign(r, actor));
        return *this;
    }
    // Appends a record the caller prepared (signed by `signer`).
    ChainBuilder& push(const TrustTransitionRecord& r, const TestDevice& signer) {
        chain.push_back(sign(r, signer));
        return *this;
    }

private:
    Uuid account_;
};

}  // namespace quoralin::device_trust::testing
