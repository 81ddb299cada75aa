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
#include <quoralin/records/session.hpp>
#include <quoralin/result.hpp>

namespace quoralin::service {

inline constexpr std::string_view kSessionAccount = "default-session";
inline constexpr std::string_view kPickleKeyAccount = "default-e2ee-pickle-key";

// The one definition lives with the records, beside its JSON reader and writer.
using records::StoredSession;

using PickleKey = std::array<std::uint8_t, 32>;

// Whether the session entry can be formed under the store's service.
Status session_credential_entry(const platform::CredentialStore& store);

Result<StoredSession> load_stored_session(const platform::CredentialStore& store);
Status save_stored_session(platform::CredentialStore& store, const StoredSession& session);

// Reads the key, or makes and stores a new one only when no entry exists. A locked or
// unreachable store, a damaged or wrongly sized key are failures: an existing key is never
// replaced. Calls in one process are serialised so two first calls cannot make two keys.
Result<PickleKey> load_or_create_e2ee_pickle_key(platform::CredentialStore& store);

}  // namespace quoralin::service
