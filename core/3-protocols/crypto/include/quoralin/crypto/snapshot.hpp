#pragma once
// The whole crypto state as one JSON document: Olm pickles encrypted under the state key,
// public parts in clear. Decoding trusts nothing it reads.
#include <string>
#include <string_view>

#include "quoralin/crypto/identity.hpp"

namespace quoralin::crypto {

Result<std::string> encode_crypto_snapshot(const DeviceCryptoState& state, const PickleKey& pickle_key);
Result<DeviceCryptoState> decode_crypto_snapshot(std::string_view json, const PickleKey& pickle_key);

}  // namespace quoralin::crypto
