// One blob up to the server, with the retries that transient failures earn.
#include <openssl/evp.h>

#include <thread>

#include <quoralin/records/json.hpp>
#include <quoralin/records/json_writer.hpp>
#include <quoralin/net/http.hpp>

#include "blob_body.hpp"
#include "quoralin/transfer/uploads.hpp"

namespace quoralin::client_core {
namespace {

bool worth_retrying(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

}  // namespace

std::chrono::milliseconds blob_retry_delay(int failed_attempt) {
    const long long ms = 500ll << std::min(failed_attempt, 5);
    return std::chrono::milliseconds(std::min(ms, 10000ll));
}

std::string blob_request_body(const records::Uuid& conversation_id, std::span<const std::uint8_t> ciphertext) {
    const std::size_t encoded = 4 * ((ciphertext.size() + 2) / 3);
    std::string body;
    body.reserve(encoded + 96);  // the id, the keys and the encoder's terminator
    records::JsonWriter json(body);
    json.begin_object().key("conversation_id").string(conversation_id.to_string()).key("ciphertext");
    // Encoded straight into the body, so an 8 MiB chunk needs no second 11 MiB text. The
    // ciphertext is public: a table encoder serves, several times faster than a constant-time one.
    json.string_written(encoded + 1, [&](char* at) {  // room for the terminator, which is dropped
        return static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(at), ciphertext.data(),
                                                        static_cast<int>(ciphertext.size())));
    });
    json.end_object();
    return body;
}

Result<records::UploadBlobResponse> upload_blob_body(const MediaClient& client, const std::string& body) {
    const auto& service = *client.blobs;
    std::optional<Error> last;
    for (int attempt = 0; attempt < kBlobUploadAttempts; ++attempt) {
        if (attempt > 0) {
            const auto delay = blob_retry_delay(attempt - 1);
            if (client.sleep) client.sleep(delay);
            else std::this_thread::sleep_for(delay);
        }
        auto request = service.request("POST", "/v1/blobs");
        request.json(body);  // a fresh copy for each attempt
        auto response = service.http.send(std::move(request));
        if (!response) {
            last = response.error().to_error().context("blob upload failed");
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
    return upload_blob_body(client, blob_request_body(conversation_id, ciphertext));
}

}  // namespace quoralin::client_core
