#pragma once
// The two secrets kept in the credential store: the device session ("default-session", JSON)
// and the key that encrypts the stored crypto state ("default-e2ee-pickle-key", 64 hex digits).
// Failures carry the user texts as their outermost message; the store's reason, when there is
// one, stays beneath it as the cause and never holds a secret.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <quoralin/platform/credential_store.hpp>
#include <quoralin/result.hpp>

namespace quoralin::service {

inline constexpr std::string_view kSessionAccount = "default-session";
inline constexpr std::string_view kPickleKeyAccount = "default-e2ee-pickle-key";

struct StoredSession {
    std::uint8_t version = 1;
    std::string access_token;
    std::string refresh_token;
    std::optional<std::string> access_expires_at;
    std::optional<std::string> refresh_expires_at;

    friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

using PickleKey = std::array<std::uint8_t, 32>;

// Compact JSON, the five keys always present in declared order; fails on text that is not UTF-8.
Result<std::string> write_stored_session(const StoredSession& session);
// Strict reading: object (any key order, unknown keys skipped, duplicates refused) or the array
// of the five values in order.
Result<StoredSession> parse_stored_session(std::string_view text);
// An entry that is not a session record is a bare access token of the older form (version 0).
StoredSession stored_session_from_entry(std::string_view text);

// Whether the session entry can be formed under the store's service.
Status session_credential_entry(const platform::CredentialStore& store);

Result<StoredSession> load_stored_session(const platform::CredentialStore& store);
Status save_stored_session(platform::CredentialStore& store, const StoredSession& session);

// Reads the key, or makes and stores a new one only when no entry exists. A locked or
// unreachable store, a damaged or wrongly sized key are failures: an existing key is never
// replaced. Calls in one process are serialised so two first calls cannot make two keys.
Result<PickleKey> load_or_create_e2ee_pickle_key(platform::CredentialStore& store);

}  // namespace quoralin::service
