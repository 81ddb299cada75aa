/*
 * Keeps two secrets in a platform credential store: the session as JSON text and the E2EE pickle
 * key as hex text. Saving a session serialises it, checks the store's names and then writes;
 * loading makes the same check, reads the entry and parses it, taking text that does not parse as
 * a bare access token. The key is read back or, when the store reports it absent, generated and
 * written before it is returned, with one mutex held over the whole exchange. Store failures come
 * back as an error chain with a Russian text for the user on top.
 */
#include <quoralin/service/credentials.hpp>

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>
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

// The user text becomes context over the store's own message, so the cause stays in the chain.
Error under(const char* text, const platform::CredentialError& cause) { return Error(cause.message).context(text); }

// Keeps secrets out of freed memory.
struct Wiped {
    std::string text;
    // Runs on early returns too, so a failed parse or write also clears the text it worked on.
    ~Wiped() {
        if (!text.empty()) sodium_memzero(text.data(), text.size());
    }
};

// JSON null is a success with no value, while a number or an object is an error. An absent member
// never gets here: from_fields skips the call.
Result<std::optional<std::string>> optional_text(const nlohmann::json& v, const char* name) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return fail(std::string("invalid type for `") + name + "`, expected a string");
    return std::optional<std::string>(v.get<std::string>());
}

// The parser marks only non-negative integers as unsigned, so -1 and 1.0 are refused. The range
// check comes before the cast: 255 passes, while 256 fails instead of wrapping to 0.
Result<std::uint8_t> version_value(const nlohmann::json& v) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255) return fail("invalid value for `version`, expected u8");
    return static_cast<std::uint8_t>(v.get<std::uint64_t>());
}

// Shared by the object and array forms; a null pointer means the field was not given. Only version
// and access_token are required, the rest keep their StoredSession defaults. A given refresh_token
// must be a string, so JSON null is refused there although both expiry fields accept it.
Result<StoredSession> from_fields(const nlohmann::json* version, const nlohmann::json* access,
                                  const nlohmann::json* refresh, const nlohmann::json* access_exp,
                                  const nlohmann::json* refresh_exp) {
    if (!version) return fail("missing field `version`");
    if (!access) return fail("missing field `access_token`");
    StoredSession s;
    auto v = version_value(*version);
    if (!v) return tl::unexpected(v.error());
    s.version = *v;
    if (!access->is_string()) return fail("invalid type for `access_token`, expected a string");
    s.access_token = access->get<std::string>();
    if (refresh) {
        if (!refresh->is_string()) return fail("invalid type for `refresh_token`, expected a string");
        s.refresh_token = refresh->get<std::string>();
    }
    if (access_exp) {
        auto t = optional_text(*access_exp, "access_expires_at");
        if (!t) return tl::unexpected(t.error());
        s.access_expires_at = *t;
    }
    if (refresh_exp) {
        auto t = optional_text(*refresh_exp, "refresh_expires_at");
        if (!t) return tl::unexpected(t.error());
        s.refresh_expires_at = *t;
    }
    return s;
}

// Either letter case is accepted: 'b' gives 1 + 10 = 11 and 'F' gives 5 + 10 = 15.
std::optional<int> hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// A function-local static is built once, on first use, even when several threads arrive together.
// It orders threads of this process only.
std::mutex& pickle_key_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

Result<std::string> write_stored_session(const StoredSession& session) {
    nlohmann::ordered_json j;
    j["version"] = session.version;
    j["access_token"] = session.access_token;
    j["refresh_token"] = session.refresh_token;
    // A missing expiry is written as null, which optional_text reads back as no value, so a
    // session survives the round trip.
    j["access_expires_at"] = session.access_expires_at ? nlohmann::ordered_json(*session.access_expires_at) : nullptr;
    j["refresh_expires_at"] = session.refresh_expires_at ? nlohmann::ordered_json(*session.refresh_expires_at) : nullptr;
    try {
        // Strict handling makes dump throw on invalid UTF-8 rather than alter a token silently;
        // the catch turns that into an ordinary error.
        return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return fail("session text is not valid UTF-8");
    }
}

// Accepts an object with named fields or an array in declared order. Duplicates must be caught
// during parsing, because the finished object keeps one value per key and no longer shows them.
// Unknown fields are ignored, even repeated ones.
Result<StoredSession> parse_stored_session(std::string_view text) {
    static const std::set<std::string, std::less<>> declared = {"version", "access_token", "refresh_token",
                                                                "access_expires_at", "refresh_expires_at"};
    bool duplicate = false;
    bool top_is_object = false;
    std::set<std::string, std::less<>> seen;
    auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (depth == 0 && event == nlohmann::json::parse_event_t::object_start) top_is_object = true;
        // Keys of the outermost object arrive at depth 1 and nested ones deeper, so a declared
        // name repeated inside an unknown member is not a duplicate.
        if (top_is_object && depth == 1 && event == nlohmann::json::parse_event_t::key) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (declared.count(key) && !seen.insert(key).second) duplicate = true;
        }
        return true;
    };
    // The final false turns parse exceptions off; a syntax error yields a discarded value instead.
    const auto j = nlohmann::json::parse(text.begin(), text.end(), callback, false);
    if (j.is_discarded()) return fail("stored session is not JSON");
    if (duplicate) return fail("duplicate field in stored session");

    auto member = [&](const char* name) -> const nlohmann::json* {
        auto it = j.find(name);
        return it == j.end() ? nullptr : &*it;
    };
    if (j.is_object())
        return from_fields(member("version"), member("access_token"), member("refresh_token"),
                           member("access_expires_at"), member("refresh_expires_at"));
    if (j.is_array()) {
        if (j.size() < 2 || j.size() > 5) return fail("invalid length, expected struct StoredSession with 5 elements");
        // Positions past the end count as absent fields: for [1, "abc"], at(2) to at(4) are null
        // and the session keeps its defaults there.
        auto at = [&](std::size_t i) -> const nlohmann::json* { return i < j.size() ? &j[i] : nullptr; };
        return from_fields(at(0), at(1), at(2), at(3), at(4));
    }
    return fail("invalid type, expected struct StoredSession");
}

// Never fails. Text that parse_stored_session refuses, damaged JSON included, becomes the access
// token whole, with version 0: the entry abc gives version 0, token "abc", an empty refresh token
// and no expiries.
StoredSession stored_session_from_entry(std::string_view text) {
    if (auto parsed = parse_stored_session(text)) return std::move(*parsed);
    return StoredSession{0, std::string(text), {}, std::nullopt, std::nullopt};
}

Status session_credential_entry(const CredentialStore& store) {
    if (auto names = store.check_names(kSessionAccount); !names) return fail(under(kNoManager, names.error()));
    return {};
}

Result<StoredSession> load_stored_session(const CredentialStore& store) {
    if (auto entry = session_credential_entry(store); !entry) return tl::unexpected(entry.error());
    auto text = store.read(kSessionAccount);
    // Any read failure gets this text, not just an absent entry; the cause below it tells them
    // apart.
    if (!text) return fail(under(kSessionMissing, text.error()));
    Wiped wiped{std::move(*text)};
    return stored_session_from_entry(wiped.text);
}

Status save_stored_session(CredentialStore& store, const StoredSession& session) {
    // Serialising comes first, so a session that cannot be written as JSON fails before the store
    // is touched.
    auto json = write_stored_session(session);
    if (!json) return fail(std::move(json.error()).context(kSessionNotPrepared));
    Wiped wiped{std::move(*json)};
    if (auto names = store.check_names(kSessionAccount); !names) return fail(under(kNoManager, names.error()));
    if (auto written = store.write(kSessionAccount, wiped.text); !written)
        return fail(under(kSessionNotSaved, written.error()));
    return {};
}

Result<PickleKey> load_or_create_e2ee_pickle_key(CredentialStore& store) {
    if (auto names = store.check_names(kPickleKeyAccount); !names) return fail(under(kNoManagerE2ee, names.error()));
    // Held from the read to the write. Otherwise two threads could both find no key, each generate
    // one, and the later write would replace a key already handed out.
    std::lock_guard lock(pickle_key_mutex());
    auto read = store.read(kPickleKeyAccount);
    if (read) {
        Wiped hex{std::move(*read)};
        // An even length is what keeps the index 2 * i + 1 in range below.
        if (hex.text.size() % 2 != 0) return fail(kKeyDamaged);
        Wiped bytes{std::string(hex.text.size() / 2, '\0')};
        for (std::size_t i = 0; i < bytes.text.size(); ++i) {
            auto hi = hex_digit(hex.text[2 * i]);
            auto lo = hex_digit(hex.text[2 * i + 1]);
            if (!hi || !lo) return fail(kKeyDamaged);
            // The first digit is the high half: "4f" gives (4 << 4) | 15 = 79.
            bytes.text[i] = static_cast<char>((*hi << 4) | *lo);
        }
        // Valid hex of another length is refused, never padded or cut to fit.
        if (bytes.text.size() != PickleKey{}.size()) return fail(kKeyWrongLength);
        PickleKey key;
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(bytes.text[i]);
        return key;
    }
    // Only a definite absence leads to a new key. After any other read failure a key may still
    // exist, and generating one would overwrite it.
    if (read.error().fault != CredentialFault::absent) return fail(under(kKeyNotRead, read.error()));

    // sodium_init returns 1 when it has already run, so only a negative result is a failure.
    if (sodium_init() < 0) return fail(Error("random generator unavailable").context(kKeyNotSaved));
    PickleKey key;
    randombytes_buf(key.data(), key.size());
    static constexpr char digits[] = "0123456789abcdef";
    Wiped hex{std::string(key.size() * 2, '0')};
    for (std::size_t i = 0; i < key.size(); ++i) {
        // High half first, the order the reading branch expects.
        hex.text[2 * i] = digits[key[i] >> 4];
        hex.text[2 * i + 1] = digits[key[i] & 0x0F];
    }
    // The key is handed out only once it is stored; otherwise the next call would generate a
    // different one.
    if (auto written = store.write(kPickleKeyAccount, hex.text); !written) {
        sodium_memzero(key.data(), key.size());
        return fail(under(kKeyNotSaved, written.error()));
    }
    return key;
}

}  // namespace quoralin::service
