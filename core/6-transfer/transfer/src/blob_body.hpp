#pragma once
#include <span>
#include <string>

#include "quoralin/transfer/uploads.hpp"

namespace quoralin::client_core {

// The UploadBlobRequest JSON: {"conversation_id": ..., "ciphertext": padded standard base64}.
std::string blob_request_body(const records::Uuid& conversation_id, std::span<const std::uint8_t> ciphertext);
// upload_blob over a body already built, so the caller can release the ciphertext first.
Result<records::UploadBlobResponse> upload_blob_body(const MediaClient& client, const std::string& body);

}  // namespace quoralin::client_core
