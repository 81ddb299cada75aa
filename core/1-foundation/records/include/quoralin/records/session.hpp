#pragma once
// The device session: what the credential store keeps and what the server hands out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <quoralin/records/json.hpp>
#include <quoralin/records/trust.hpp>
#include <quoralin/records/uuid.hpp>

namespace quoralin::records {

// Text of the credential entry "default-session". Written compactly with all five keys, an
// absent expiry as null.
struct StoredSession {
    std::uint8_t version = 1;
    std::string access_token;
    std::string refresh_token;                     // absent: empty; null refused
    std::optional<std::string> access_expires_at;  // absent or null: none
    std::optional<std::string> refresh_expires_at;
    bool operator==(const StoredSession&) const = default;
};

// Reads the entry text; a text that is not a StoredSession becomes, whole and unchanged, the
// access token of a version-0 session (the older bare-token form). Never fails.
StoredSession read_stored_session(std::string_view text);

// Answer of POST /v2/sessions/refresh; all four required.
struct RefreshedSession {
    std::string access_token;
    std::string refresh_token;
    std::string access_expires_at;
    std::string refresh_expires_at;
    bool operator==(const RefreshedSession&) const = default;
};

// Body of POST /v2/sessions/refresh. The client writes it as a generic object with this one key.
struct RefreshSessionRequest {
    std::string refresh_token;
    bool operator==(const RefreshSessionRequest&) const = default;
};

// Answer of POST /v2/device-links/{id}/consume.
struct LinkedDeviceCredentials {
    Uuid device_id;
    std::string access_token;
    std::string refresh_token;
    std::string access_expires_at;
    std::string refresh_expires_at;
    RevocationBoundary boundary;
    bool operator==(const LinkedDeviceCredentials&) const = default;
};

}  // namespace quoralin::records
