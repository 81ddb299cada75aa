#pragma once
// Named secret entries under one service identifier, kept by the desktop's credential store.
// A read tells a missing entry apart from a store that is locked or unreachable, so callers
// never mistake "cannot look" for "nothing there". Nothing is cached: every call asks the store.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <quoralin/common/result.hpp>

namespace quoralin::platform {

enum class CredentialFault {
    absent,       // no entry of that name
    locked,       // the store is there but locked and was not unlocked
    unavailable,  // no store can be reached
    unreadable,   // an entry exists but its value is not text
    refused,      // a name or the text is outside the limits; nothing was written
    failed,       // any other failure of the store
};

struct CredentialError {
    CredentialFault fault = CredentialFault::failed;
    std::string message;  // about the store, never the entry's value
};

template <typename T>
using CredentialResult = Result<T, CredentialError>;

// Limits of one entry, as the credential manager of the original platform sets them: the text
// at most 1280 UTF-16 code units, the account name at most 513 bytes, the full entry name
// (account, '.', service) 1 to 32767 bytes.
inline constexpr std::size_t kMaxCredentialTextUnits = 1280;
inline constexpr std::size_t kMaxCredentialAccountBytes = 513;
inline constexpr std::size_t kMaxCredentialTargetBytes = 32767;

// UTF-16 code units of a UTF-8 text; nothing when the text is not valid UTF-8.
std::optional<std::size_t> utf16_units(std::string_view utf8);

// The build's service identifier (QUORALIN_CREDENTIAL_SERVICE).
std::string_view default_credential_service();

class CredentialStore {
public:
    explicit CredentialStore(std::string service) : service_(std::move(service)) {}
    virtual ~CredentialStore() = default;
    CredentialStore(const CredentialStore&) = delete;
    CredentialStore& operator=(const CredentialStore&) = delete;

    const std::string& service() const { return service_; }

    // Whether an entry of this account name can be formed under the service.
    CredentialResult<void> check_names(std::string_view account) const;

    CredentialResult<std::string> read(std::string_view account) const;
    // Creates or replaces the whole entry.
    CredentialResult<void> write(std::string_view account, std::string_view text);
    // Removing a missing entry succeeds.
    CredentialResult<void> remove(std::string_view account);

protected:
    virtual CredentialResult<std::string> do_read(std::string_view account) const = 0;
    virtual CredentialResult<void> do_write(std::string_view account, std::string_view text) = 0;
    virtual CredentialResult<void> do_remove(std::string_view account) = 0;

private:
    std::string service_;
};

// In memory, for tests; switches make it behave like a locked or unreachable store.
class MemoryCredentialStore final : public CredentialStore {
public:
    explicit MemoryCredentialStore(std::string service = "Quoralin") : CredentialStore(std::move(service)) {}

    bool locked = false;
    bool unavailable = false;
    bool fail_writes = false;
    mutable int reads = 0;
    int writes = 0;

    // Stores bytes as they are, bypassing the checks (to plant unreadable values).
    void put_raw(std::string_view account, std::string bytes) { entries_[std::string(account)] = std::move(bytes); }
    std::optional<std::string> raw(std::string_view account) const;

protected:
    CredentialResult<std::string> do_read(std::string_view account) const override;
    CredentialResult<void> do_write(std::string_view account, std::string_view text) override;
    CredentialResult<void> do_remove(std::string_view account) override;

private:
    std::optional<CredentialError> blocked() const;
    std::map<std::string, std::string, std::less<>> entries_;
};

}  // namespace quoralin::platform
