#pragma once
// Random values of the media layer (SSRCs, sequence starts, identifiers) from OpenSSL's
// generator.
#include <cstdint>
#include <string>

namespace quoralin::media {

std::uint32_t random_u32();
// `n` characters drawn uniformly from upper- and lower-case letters.
std::string random_letters(std::size_t n);

}  // namespace quoralin::media
