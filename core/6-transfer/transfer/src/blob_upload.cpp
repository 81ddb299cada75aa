// One blob up to the server, with the retries that transient failures earn.
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <thread>

#include <quoralin/crypto/secure.hpp>

#include <quoralin/records/json.hpp>
#include <quoralin/records/json_writer.hpp>
#include <quoralin/net/http.hpp>

#include "blob_body.hpp"
#include "quoralin/transfer/uploads.hpp"

namespace quoralin::client_core::inline transfer {
namespace {

bool worth_retrying(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

std::size_t encoded_size(std::size_t n) { return 4 * ((n + 2) / 3); }

// The ciphertext is public: a table encoder serves, several times faster than a constant-time one.
std::size_t encode_block(char* to, const std::uint8_t* from, std::size_t n) {
    return static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(to), from, static_cast<int>(n)));
}

// Base64 of the `n` bytes at `room + offset`, written from `room` on, where offset is the text's
// length less n. The text grows by 4 for every 3 bytes while the bytes start a third of their
// length in, so the text (and the encoder's terminator) never reaches a byte not yet read; each
// slice is copied out before its text covers it.
std::size_t encode_in_place(char* room, std::size_t offset, std::size_t n) {
    std::array<std::uint8_t, 3 * 4096> slice;
    std::size_t read = 0, written = 0;
    while (read < n) {
        const std::size_t length = std::min(slice.size(), n - read);
        std::memcpy(slice.data(), room + offset + read, length);
        written += encode_block(room + written, slice.data(), length);
        read += length;
    }
    return written;
}

void begin_body(records::JsonWriter& json, const records::Uuid& conversation_id) {
    json.begin_object().string("conversation_id", conversation_id.to_string()).key("ciphertext");
}

}  // namespace

std::chrono::milliseconds blob_retry_delay(int failed_attempt) {
    const long long ms = 500ll << std::min(failed_attempt, 5);
    return std::chrono::milliseconds(std::min(ms, 10000ll));
}

std::string blob_request_body(const records::Uuid& conversation_id, std::span<const std::uint8_t> ciphertext) {
    const std::size_t encoded = encoded_size(ciphertext.size());
    std::string body;
    body.reserve(encoded + 96);  // the id, the keys and the encoder's terminator
    records::JsonWriter json(body);
    begin_body(json, conversation_id);
    // Encoded straight into the body, so an 8 MiB chunk needs no second 11 MiB text.
    json.string_written(encoded + 1, [&](char* at) {  // room for the terminator, which is dropped
        return encode_block(at, ciphertext.data(), ciphertext.size());
    });
    json.end_object();
    return body;
}

Result<std::string> sealed_blob_request_body(const records::Uuid& conversation_id, std::size_t ciphertext_size,
                                             const std::function<Status(std::span<std::uint8_t>)>& seal) {
    const std::size_t encoded = encoded_size(ciphertext_size);
    std::string body;
    body.reserve(encoded + 96);
    records::JsonWriter json(body);
    begin_body(json, conversation_id);
    Status sealed;
    json.string_written(encoded + 1, [&](char* at) -> std::size_t {
        // The bytes end where their text will end.
        const std::size_t offset = encoded - ciphertext_size;
        const std::span<std::uint8_t> room(reinterpret_cast<std::uint8_t*>(at) + offset, ciphertext_size);
        sealed = seal(room);
        if (!sealed) {
            crypto::wipe(room.data(), room.size());
            return 0;
        }
        return encode_in_place(at, offset, ciphertext_size);
    });
    json.end_object();
    if (!sealed) return fail(std::move(sealed.error()));
    return body;
}

Result<records::UploadBlobResponse> upload_blob_body(const MediaClient& client, std::string& body) {
    const auto& service = *client.blobs;
    std::optional<Error> last;
    for (int attempt = 0; attempt < kBlobUploadAttempts; ++attempt) {
        if (attempt > 0) {
            const auto delay = blob_retry_delay(attempt - 1);
            if (client.sleep) client.sleep(delay);
            else std::this_thread::sleep_for(delay);
        }
        auto request = service.request("POST", "/v1/blobs");
        request.json(std::move(body));
        auto response = service.http.send_keeping_body(request);
        body = std::move(*request.body);  // the same text for the next attempt, not a copy
        if (!response) {
            last = response.error().to_error().context("blob upload failed");
            if (body.empty()) break;  // lost with a failure inside the client: nothing left to send
            continue;
        }
        if (response->success()) {
            auto parsed = records::parse<records::UploadBlobResponse>(response->body);
            if (!parsed) return fail(std::move(parsed.error()).context("decode blob upload response"));
            return *parsed;
        }
        if (worth_retrying(response->status)) {
            last = Error(kind_of_status(response->status), "blob server returned HTTP " + std::to_string(response->status));
            continue;
        }
        return fail(kind_of_status(response->status), "blob upload rejected with HTTP " + std::to_string(response->status));
    }
    if (last) return fail(std::move(*last));
    return fail("blob upload failed");
}

Result<records::UploadBlobResponse> upload_blob(const MediaClient& client, const records::Uuid& conversation_id,
                                                std::span<const std::uint8_t> ciphertext) {
    auto body = blob_request_body(conversation_id, ciphertext);
    return upload_blob_body(client, body);
}

}  // namespace quoralin::client_core::inline transfer
