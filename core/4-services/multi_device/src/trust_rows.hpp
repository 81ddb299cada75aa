/*
 * Declares how a stored checkpoint, as loose columns or as a whole row, becomes a typed value or
 * an error.
 */
#pragma once
// Conversions between trust-table rows and the verified values.
#include <cstdint>
#include <string_view>

#include "quoralin/common/result.hpp"
#include "quoralin/store/account.hpp"
#include "quoralin/multi_device/trust_names.hpp"

namespace quoralin::multi_device::rows {

// Takes separate columns so that a reader running its own SQL can use it without building a row
// first.
Result<TrustCheckpoint> decode_checkpoint(std::string_view account_id, std::int64_t sequence,
                                          std::span<const std::uint8_t> head_hash, std::int64_t revocation_epoch);
Result<TrustCheckpoint> decode_checkpoint(const client_core::store::TrustCheckpointRow& row);

}  // namespace quoralin::multi_device::rows
