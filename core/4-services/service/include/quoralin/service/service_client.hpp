#pragma once
// The authenticated client of one operation: store handle, origin, bearer token and an HTTP
// client with the operation's deadlines. Built per operation thread, never shared.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <quoralin/common/result.hpp>
#include <quoralin/credentials/credentials.hpp>
#include <quoralin/net/http.hpp>
#include <quoralin/records/uuid.hpp>
#include <quoralin/store/client_store.hpp>

namespace quoralin::client_core::inline service {

using DeviceId = records::Uuid;

struct DeviceIdentity {
    DeviceId device_id{};
    PickleKey pickle_key{};
};

struct ServiceClient {
    client_core::store::ClientStore store;
    std::string base_url;  // the origin without trailing '/'
    std::string access_token;
    net::HttpClient http;
    std::optional<DeviceIdentity> device;  // general form only

    // base_url + path with the bearer header; `path` begins with '/'.
    net::Request request(std::string method, std::string_view path) const;
};

// A fresh set of HTTP client settings with the defaults.
net::ClientOptions http_client_builder();

// Identity publication, encryption, rosters, blobs: connect 15 s, whole request 180 s.
Result<ServiceClient> build_service_client(client_core::store::ClientStore store, std::string origin, std::string access_token,
                                           const DeviceId& device_id, const PickleKey& pickle_key);
// Outbox flush and the sync loop's own requests: connect 10 s, whole request 45 s.
Result<ServiceClient> build_event_sender_client(client_core::store::ClientStore store, std::string origin, std::string access_token);

// Origin with every trailing '/' removed.
std::string trim_trailing_slashes(std::string origin);
// True when the text is empty or only Unicode White_Space.
bool is_blank(std::string_view utf8);

}  // namespace quoralin::client_core::inline service
