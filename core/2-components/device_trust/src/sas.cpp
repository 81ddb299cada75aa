/*
 * Derives eight short words from a link transcript, which people can compare on both devices.
 * derive_link_sas turns the transcript into 5 bytes with HKDF, sas_words maps these to words from
 * the fixed list, and format_link_sas lays them out for display.
 */
#include "quoralin/device_trust/sas.hpp"

#include "quoralin/primitives/hkdf.hpp"
#include "quoralin/primitives/random.hpp"
#include "quoralin/device_trust/labeled_hash.hpp"

namespace quoralin::device_trust {

// The order is part of the protocol: two devices with different lists would show different words
// for the same link.
const std::array<std::string_view, 32>& sas_word_list() {
    static const std::array<std::string_view, 32> words = {
        "acid",  "amber",  "anchor", "apple", "arrow",  "badge",  "bamboo", "beacon",
        "birch", "bridge", "cactus", "canyon", "cedar", "cobalt", "comet",  "coral",
        "delta", "ember",  "falcon", "fjord", "garnet", "harbor", "island", "jasper",
        "kernel", "lemon", "maple",  "meadow", "nickel", "orbit", "pepper", "quartz",
    };
    return words;
}

// Splits 40 bits into eight 5-bit groups, highest first, each a valid index into 32 words. The
// bytes 08 00 00 00 01 give 1, 0, 0, 0, 0, 0, 0, 1, so the words start and end with "amber" and
// have "acid" between.
std::array<std::uint8_t, 8> sas_indices(const std::array<std::uint8_t, 5>& bytes) {
    std::uint64_t bits = 0;
    for (auto b : bytes) bits = bits << 8 | b;
    std::array<std::uint8_t, 8> out{};
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((bits >> (35 - 5 * i)) & 0x1f);
    return out;
}

SasWords sas_words(const std::array<std::uint8_t, 5>& bytes) {
    const auto& list = sas_word_list();
    SasWords out;
    const auto indices = sas_indices(bytes);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = list[indices[i]];
    return out;
}

TrustResult<SasWords> derive_link_sas(const LinkTranscript& transcript) {
    const Hash32 transcript_hash = link_transcript_hash(transcript);
    // The handshake hash goes in directly as well as through the transcript hash. The two
    // arguments have different roles in HKDF, so swapping them would change the words.
    Hash32 prk = primitives::hkdf_sha256_extract(transcript_hash, transcript.noise_handshake_hash);
    auto okm = primitives::hkdf_sha256_expand(prk, as_bytes(labels::kLinkSas), 5);
    primitives::secure_wipe(prk);
    // The length test also protects the copy below, which writes into an array of exactly 5 bytes.
    if (!okm || okm->size() != 5) return trust_fail(DeviceTrustError::HkdfOutputFailed);
    std::array<std::uint8_t, 5> bytes{};
    std::copy(okm->begin(), okm->end(), bytes.begin());
    primitives::secure_wipe(*okm);
    return sas_words(bytes);
}

std::string format_link_sas(const SasWords& w) {
    std::string out;
    for (std::size_t i = 0; i < w.size(); ++i) {
        // Splits the words into two groups of four, as in "amber-acid-acid-acid /
        // acid-acid-acid-amber".
        if (i == 4) out += " / ";
        else if (i > 0) out += '-';
        out += w[i];
    }
    return out;
}

}  // namespace quoralin::device_trust
