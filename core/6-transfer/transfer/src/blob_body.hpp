#pragma once
#include <functional>
#include <span>
#include <string>

#include "quoralin/transfer/uploads.hpp"

namespace quoralin::client_core::inline transfer {

// The UploadBlobRequest JSON: {"conversation_id": ..., "ciphertext": padded standard base64}.
std::string blob_request_body(const records::Uuid& conversation_id, std::span<const std::uint8_t> ciphertext);
// The same body built around a blob sealed inside it: `seal` gets the room for the ciphertext in
// the body and fills it (reads the plaintext there and seals it in place), and the room is then
// turned into its base64 text where it lies. The body is the one copy of the blob in memory; when
// `seal` fails, what it wrote is wiped.
Result<std::string> sealed_blob_request_body(const records::Uuid& conversation_id, std::size_t ciphertext_size,
                                             const std::function<Status(std::span<std::uint8_t>)>& seal);
// upload_blob over a body already built, so the caller can release the ciphertext first. Every
// attempt sends `body` itself, which is handed back after each one.
Result<records::UploadBlobResponse> upload_blob_body(const MediaClient& client, std::string& body);

}  // namespace quoralin::client_core::inline transfer
