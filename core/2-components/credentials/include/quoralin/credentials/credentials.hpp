#pragma once
// The two secrets kept in the credential store: the device session ("default-session", JSON)
// and the key that encrypts the stored crypto state ("default-e2ee-pickle-key", 64 hex digits).
// Failures are codes the window words; the store's reason, when there is one, travels as the
// cause for the log and never holds a secret.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <quoralin/platform/credential_store.hpp>
#include <quoralin/records/session.hpp>
#include <quoralin/common/result.hpp>

namespace quoralin::client_core::inline credentials {

inline constexpr std::string_view kSessionAccount = "default-session";
inline constexpr std::string_view kPickleKeyAccount = "default-e2ee-pickle-key";

// The one definition lives with the records, beside its JSON reader and writer.
using records::StoredSession;

using PickleKey = std::array<std::uint8_t, 32>;

enum class CredentialProblem {
    no_manager,            // the session's entry cannot be formed under the store's service
    session_missing,       // no session could be read
    session_not_prepared,  // the session has no text form (not UTF-8)
    session_not_saved,     // the store refused to keep the session
    no_manager_e2ee,       // the key's entry cannot be formed under the store's service
    key_damaged,           // the stored key is not hexadecimal
    key_wrong_length,      // the stored key is not 32 bytes long
    key_not_saved,         // a new key could not be made or kept
    key_not_read,          // the store could not give the key
};

struct CredentialFailure {
    CredentialProblem problem;
    std::optional<Error> cause;  // the store's reason: for the log only

    // Equal by what the user is told; the cause only explains it.
    friend bool operator==(const CredentialFailure& a, const CredentialFailure& b) { return a.problem == b.problem; }
};

template <typename T>
using CredentialResult = Result<T, CredentialFailure>;

// For logs and tests: the code's name and the cause's chain ("session_missing: credential store locked").
std::string describe(const CredentialFailure& failure);

// Whether the session entry can be formed under the store's service.
CredentialResult<void> session_credential_entry(const platform::CredentialStore& store);

CredentialResult<StoredSession> load_stored_session(const platform::CredentialStore& store);
CredentialResult<void> save_stored_session(platform::CredentialStore& store, const StoredSession& session);

// Reads the key, or makes and stores a new one only when no entry exists. A locked or
// unreachable store, a damaged or wrongly sized key are failures: an existing key is never
// replaced. Calls in one process are serialised so two first calls cannot make two keys.
CredentialResult<PickleKey> load_or_create_e2ee_pickle_key(platform::CredentialStore& store);

}  // namespace quoralin::client_core::inline credentials
