/*
 * Puts the same checks in front of credential stores and provides one that lives in memory. The
 * public read, write and remove check the names first and then pass on to do_read, do_write or
 * do_remove, so those work with names that fit the limits and are UTF-8. write also checks the
 * text before it is stored, and read checks what comes back.
 */
#include "quoralin/platform/credential_store.hpp"

#ifndef QUORALIN_CREDENTIAL_SERVICE
#define QUORALIN_CREDENTIAL_SERVICE "Quoralin"
#endif

namespace quoralin::platform {

namespace {
tl::unexpected<CredentialError> refuse(std::string message) {
    return tl::unexpected(CredentialError{CredentialFault::refused, std::move(message)});
}
}  // namespace

std::string_view default_credential_service() { return QUORALIN_CREDENTIAL_SERVICE; }

// Decodes the UTF-8 strictly and counts the UTF-16 units it would take, or gives nullopt when it
// is malformed. F0 9F 98 80 decodes to U+1F600, which is above 0xFFFF and counts as 2.
std::optional<std::size_t> utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        if (b < 0x80) {
            len = 1;
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            cp = b & 0x07;
        } else {
            return std::nullopt;
        }
        // A sequence cut off by the end of the text, such as a lone C3, must be caught before the
        // loop reads past it.
        if (i + len > text.size()) return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        // The table refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
        // reach. Surrogates and values above 0x10FFFF are refused as well.
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        units += cp >= 0x10000 ? 2 : 1;
        i += len;
    }
    return units;
}

CredentialResult<void> CredentialStore::check_names(std::string_view account) const {
    if (account.size() > kMaxCredentialAccountBytes) return refuse("credential account name is too long");
    // Account, service and one more byte share this limit, so a longer service name leaves less
    // room for the account.
    const std::size_t target = account.size() + 1 + service_.size();
    if (target > kMaxCredentialTargetBytes) return refuse("credential entry name is too long");
    if (!utf16_units(account) || !utf16_units(service_)) return refuse("credential entry name is not UTF-8");
    return {};
}

CredentialResult<std::string> CredentialStore::read(std::string_view account) const {
    if (auto names = check_names(account); !names) return tl::unexpected(names.error());
    auto value = do_read(account);
    // Stored bytes that are not UTF-8 are reported as unreadable, distinct from absent, and the
    // message does not repeat them.
    if (value && !utf16_units(*value))
        return tl::unexpected(CredentialError{CredentialFault::unreadable, "credential value is not text"});
    return value;
}

CredentialResult<void> CredentialStore::write(std::string_view account, std::string_view text) {
    if (auto names = check_names(account); !names) return names;
    const auto units = utf16_units(text);
    if (!units) return refuse("credential value is not UTF-8 text");
    // The limit is in UTF-16 units, not bytes, so 640 four-byte characters count as 1280.
    if (*units > kMaxCredentialTextUnits) return refuse("credential value exceeds the size limit");
    return do_write(account, text);
}

CredentialResult<void> CredentialStore::remove(std::string_view account) {
    if (auto names = check_names(account); !names) return names;
    return do_remove(account);
}

std::optional<std::string> MemoryCredentialStore::raw(std::string_view account) const {
    auto it = entries_.find(account);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::optional<CredentialError> MemoryCredentialStore::blocked() const {
    // When both switches are set, unavailable wins over locked.
    if (unavailable) return CredentialError{CredentialFault::unavailable, "credential store unavailable"};
    if (locked) return CredentialError{CredentialFault::locked, "credential store locked"};
    return std::nullopt;
}

CredentialResult<std::string> MemoryCredentialStore::do_read(std::string_view account) const {
    // Counted before any check, so blocked and absent reads add one too; do_write counts a write
    // once it has passed its checks.
    ++reads;
    if (auto error = blocked()) return tl::unexpected(*error);
    auto it = entries_.find(account);
    if (it == entries_.end()) return tl::unexpected(CredentialError{CredentialFault::absent, "no such credential"});
    return it->second;
}

CredentialResult<void> MemoryCredentialStore::do_write(std::string_view account, std::string_view text) {
    if (auto error = blocked()) return tl::unexpected(*error);
    if (fail_writes) return tl::unexpected(CredentialError{CredentialFault::failed, "credential write failed"});
    ++writes;
    entries_[std::string(account)] = std::string(text);
    return {};
}

CredentialResult<void> MemoryCredentialStore::do_remove(std::string_view account) {
    if (auto error = blocked()) return tl::unexpected(*error);
    // Removing an account that has no entry succeeds, so a removal can be repeated.
    if (auto it = entries_.find(account); it != entries_.end()) entries_.erase(it);
    return {};
}

}  // namespace quoralin::platform
