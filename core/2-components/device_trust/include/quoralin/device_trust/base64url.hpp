#pragma once
// The binary fields of server records: strict unpadded base64url (the records library's codec)
// of an exact length.
#include <cstddef>
#include <string_view>

#include "quoralin/records/encoding.hpp"
#include "quoralin/common/result.hpp"
#include "quoralin/device_trust/bytes.hpp"

namespace quoralin::device_trust {

// Exactly `expected_length` bytes in canonical encoding: "invalid unpadded base64url" over the
// decoder's error, or "non-canonical binary field".
Result<device_trust::Bytes> decode_base64url_field(std::string_view text, std::size_t expected_length);
Result<device_trust::Hash32> decode_hash32(std::string_view text);

}  // namespace quoralin::device_trust
