#pragma once
// The pending media upload pipeline: staged files and voice notes become encrypted blobs, then
// an end-to-end encrypted message in the outbox that describes them.
#include <cstdint>
#include <span>
#include <string>

#include <quoralin/records/outbox.hpp>
#include <quoralin/records/uuid.hpp>
#include <quoralin/store/types.hpp>

#include "quoralin/transfer/in_flight.hpp"
#include "quoralin/transfer/media_client.hpp"

namespace quoralin::client_core::inline transfer {

inline constexpr int kBlobUploadAttempts = 8;
inline constexpr const char* kOfflineUploadText = "offline; waiting for network";

// Delay after the failed attempt i (from 0): min(500 ms * 2^i, 10 s).
std::chrono::milliseconds blob_retry_delay(int failed_attempt);

// POST /v1/blobs with up to 8 attempts for transport failures and HTTP 408, 429 and 5xx.
Result<records::UploadBlobResponse> upload_blob(const MediaClient& client, const records::Uuid& conversation_id,
                                                std::span<const std::uint8_t> ciphertext);

// One pass: claims up to `limit` due rows and moves each into the outbox. Returns the rows
// completed; single-row failures are settled in the store and do not end the pass. A row that
// another pass sharing `in_flight` is uploading is left to it.
Result<std::size_t> upload_pending_media(const MediaClient& client, InFlightUploads& in_flight, std::int64_t now_ms,
                                         std::size_t limit);

// Returns once no pass sharing `in_flight` is uploading the row (at once when none is).
void wait_for_running_upload(InFlightUploads& in_flight, const store::Uuid& client_event_id);

}  // namespace quoralin::client_core::inline transfer
