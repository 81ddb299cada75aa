#pragma once
// The eight-word short authentication string both devices show while linking.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quoralin/device_trust/error.hpp"
#include "quoralin/device_trust/link_records.hpp"

namespace quoralin::device_trust {

using SasWords = std::array<std::string_view, 8>;

// 32 distinct lowercase words; a word's position is the 5-bit value it shows. Never reorder:
// both sides of a link must use the same list.
const std::array<std::string_view, 32>& sas_word_list();

// The 40 bits cut into eight 5-bit groups, most significant first.
std::array<std::uint8_t, 8> sas_indices(const std::array<std::uint8_t, 5>& bytes);
SasWords sas_words(const std::array<std::uint8_t, 5>& bytes);

// HKDF-SHA256: salt = transcript hash, IKM = Noise handshake hash, info "VELK1/link-sas", 5 bytes.
TrustResult<SasWords> derive_link_sas(const LinkTranscript& transcript);

// "w1-w2-w3-w4 / w5-w6-w7-w8".
std::string format_link_sas(const SasWords& words);

}  // namespace quoralin::device_trust
