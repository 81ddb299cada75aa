/*
 * Builds the SHA-256 hashes that the device-trust protocol uses for capabilities, device keys and
 * key-setup proofs. The named helpers pick a label and a fixed order of parts and hand both to
 * labeled_hash, which writes them with length prefixes into one buffer and digests it. A change to
 * a label, an order or a prefix changes the result, so every side that compares hashes must build
 * them alike.
 */
#include "quoralin/device_trust/labeled_hash.hpp"

#include <cstdio>
#include <cstdlib>

#include "quoralin/primitives/sha256.hpp"

namespace quoralin::device_trust {
namespace {

// Serves caller mistakes: the hash functions return a plain Hash32 with no room for an error, so
// an input too long for its length field ends the process.
[[noreturn]] void programming_error(const char* text) {
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace

Hash32 labeled_hash(std::string_view label, std::span<const ByteView> parts) {
    if (label.size() > 0xffff) programming_error("protocol labels fit u16");
    // The parts are keys and hashes: one small buffer and the one-shot digest, which never fails.
    std::size_t size = 2 + label.size();
    for (const ByteView& part : parts) size += 4 + part.size();
    ByteWriter input(size);
    input.u16be(static_cast<std::uint16_t>(label.size())).bytes(as_bytes(label));
    // The length before each part keeps the boundaries distinct: the parts "ab", "c" and the parts
    // "a", "bc" join to the same bytes but hash differently.
    for (const ByteView& part : parts) {
        if (part.size() > 0xffffffffu) programming_error("VELK objects fit u32");
        input.u32be(static_cast<std::uint32_t>(part.size())).bytes(part);
    }
    return primitives::sha256(input.take());
}

Hash32 labeled_hash(std::string_view label, std::initializer_list<ByteView> parts) {
    return labeled_hash(label, std::span<const ByteView>(parts.begin(), parts.size()));
}

Hash32 capability_hash(const Uuid& account_id, const Uuid& link_id, const Key32& capability) {
    return labeled_hash(labels::kCapabilityHash, {account_id.bytes(), link_id.bytes(), capability});
}

Hash32 device_fingerprint(const Key32& signing_key, const Key32& olm_key) {
    return labeled_hash(labels::kDeviceFingerprint, {signing_key, olm_key});
}

// Sender and receiver role are separate, ordered parts, so a proof made for one direction does not
// match the one for the other direction.
Hash32 key_setup_proof(const Hash32& transcript_hash, const Key32& issuer_nonce, const Hash32& head_hash,
                       std::string_view sender_role, std::string_view receiver_role) {
    return labeled_hash(labels::kKeySetup,
                        {transcript_hash, issuer_nonce, head_hash, as_bytes(sender_role), as_bytes(receiver_role)});
}

Hash32 key_setup_ack_hash(const Hash32& transcript_hash, const Key32& issuer_nonce, const Hash32& issuer_proof,
                          const Hash32& target_proof) {
    return labeled_hash(labels::kKeySetupAck, {transcript_hash, issuer_nonce, issuer_proof, target_proof});
}

Hash32 target_consume_hash(const Uuid& link_id, const Hash32& bootstrap_ack, const Hash32& admit_transition_hash) {
    return labeled_hash(labels::kTargetConsume, {link_id.bytes(), bootstrap_ack, admit_transition_hash});
}

}  // namespace quoralin::device_trust
