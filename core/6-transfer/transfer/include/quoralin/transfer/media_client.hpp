#pragma once
// What the media transfers need: the general service client for the blobs, the encrypting
// client for rosters and the outbox, and a sleeper for the retry delays (tests inject one).
#include <chrono>
#include <functional>

#include <quoralin/crypto/client.hpp>
#include <quoralin/service/service_client.hpp>

namespace quoralin::client_core::inline transfer {

using Sleeper = std::function<void(std::chrono::milliseconds)>;

struct MediaClient {
    const client_core::ServiceClient* blobs;  // POST /v1/blobs and GET /v1/blobs/{id}
    CryptoClient crypto;
    Sleeper sleep;  // empty: the thread sleeps
};

}  // namespace quoralin::client_core::inline transfer
