/*
 * Loads and saves the device session and the E2EE pickle key through a CredentialStore that the
 * caller passes in. Session calls check the entry name, move the JSON text through a wiping holder
 * and leave parsing and writing to the records code. The key path reads hex from the store and
 * decodes it, or draws random bytes, encodes them and stores them before returning. A process-wide
 * mutex covers that whole read-or-create sequence.
 */
#include <quoralin/credentials/credentials.hpp>

#include <mutex>

#include <sodium.h>

namespace quoralin::service {

using platform::CredentialFault;
using platform::CredentialStore;

namespace {

constexpr const char* kNoManager = "Windows Credential Manager недоступен";
constexpr const char* kSessionMissing = "Сохранённая сессия не найдена";
constexpr const char* kSessionNotPrepared = "Не удалось подготовить сессию для системного хранилища";
constexpr const char* kSessionNotSaved = "Не удалось сохранить сессию в системном хранилище";
constexpr const char* kNoManagerE2ee = "Windows Credential Manager недоступен для E2EE";
constexpr const char* kKeyDamaged = "Сохранённый ключ E2EE повреждён";
constexpr const char* kKeyWrongLength = "Сохранённый ключ E2EE имеет неверную длину";
constexpr const char* kKeyNotSaved = "Не удалось сохранить ключ E2EE в Windows";
constexpr const char* kKeyNotRead = "Не удалось прочитать ключ E2EE из Windows";

// The store's message goes in first and the user text is wrapped round it, so the text shown is
// outermost and the cause stays reachable.
Error under(const char* text, const platform::CredentialError& cause) { return Error(cause.message).context(text); }

// Keeps secrets out of freed memory.
struct Wiped {
    std::string text;
    // Runs on every way out of the holder's scope, early returns included. It clears size() bytes,
    // so don't shorten the text while it is held here.
    ~Wiped() {
        if (!text.empty()) sodium_memzero(text.data(), text.size());
    }
};

// Empty means not a hex digit, which keeps it apart from the valid value 0; 'b' gives 11.
std::optional<int> hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

std::mutex& pickle_key_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

Status session_credential_entry(const CredentialStore& store) {
    if (auto names = store.check_names(kSessionAccount); !names) return fail(under(kNoManager, names.error()));
    return {};
}

Result<StoredSession> load_stored_session(const CredentialStore& store) {
    if (auto entry = session_credential_entry(store); !entry) return tl::unexpected(entry.error());
    auto text = store.read(kSessionAccount);
    // Any failed read gets this text, so only the cause beneath tells an absent entry from a
    // locked store.
    if (!text) return fail(under(kSessionMissing, text.error()));
    Wiped wiped{std::move(*text)};
    return records::read_stored_session(wiped.text);
}

Status save_stored_session(CredentialStore& store, const StoredSession& session) {
    // Serialising comes first: a session that cannot be written as JSON fails before the store is
    // touched.
    auto json = records::write(session);
    if (!json) return fail(std::move(json.error()).context(kSessionNotPrepared));
    Wiped wiped{std::move(*json)};
    if (auto names = store.check_names(kSessionAccount); !names) return fail(under(kNoManager, names.error()));
    if (auto written = store.write(kSessionAccount, wiped.text); !written)
        return fail(under(kSessionNotSaved, written.error()));
    return {};
}

Result<PickleKey> load_or_create_e2ee_pickle_key(CredentialStore& store) {
    if (auto names = store.check_names(kPickleKeyAccount); !names) return fail(under(kNoManagerE2ee, names.error()));
    // Held from the read to the write, so a second first-time caller waits and then finds the key
    // just stored.
    std::lock_guard lock(pickle_key_mutex());
    auto read = store.read(kPickleKeyAccount);
    if (read) {
        Wiped hex{std::move(*read)};
        if (hex.text.size() % 2 != 0) return fail(kKeyDamaged);
        Wiped bytes{std::string(hex.text.size() / 2, '\0')};
        for (std::size_t i = 0; i < bytes.text.size(); ++i) {
            auto hi = hex_digit(hex.text[2 * i]);
            auto lo = hex_digit(hex.text[2 * i + 1]);
            if (!hi || !lo) return fail(kKeyDamaged);
            // Two digits make one byte, high half first: "3f" gives 3 << 4 | 15 = 63.
            bytes.text[i] = static_cast<char>((*hi << 4) | *lo);
        }
        // Valid hex of another length ends here: 62 digits decode to 31 bytes, and an empty entry
        // to none.
        if (bytes.text.size() != PickleKey{}.size()) return fail(kKeyWrongLength);
        PickleKey key;
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(bytes.text[i]);
        return key;
    }
    // Only a definite "absent" may go on to create a key. Overwriting after any other fault would
    // lose the key that existing state is encrypted with.
    if (read.error().fault != CredentialFault::absent) return fail(under(kKeyNotRead, read.error()));

    // libsodium must be initialised before its random generator is used; it returns 1 when that
    // was already done, so only a negative result is a failure.
    if (sodium_init() < 0) return fail(Error("random generator unavailable").context(kKeyNotSaved));
    PickleKey key;
    randombytes_buf(key.data(), key.size());
    static constexpr char digits[] = "0123456789abcdef";
    Wiped hex{std::string(key.size() * 2, '0')};
    for (std::size_t i = 0; i < key.size(); ++i) {
        // The reverse of the decoding above, in lower case: byte 0xA7 becomes "a7", and 32 bytes
        // become 64 digits.
        hex.text[2 * i] = digits[key[i] >> 4];
        hex.text[2 * i + 1] = digits[key[i] & 0x0F];
    }
    if (auto written = store.write(kPickleKeyAccount, hex.text); !written) {
        // A key that was not stored is never handed out, since data encrypted with it could not be
        // read after a restart.
        sodium_memzero(key.data(), key.size());
        return fail(under(kKeyNotSaved, written.error()));
    }
    return key;
}

}  // namespace quoralin::service
