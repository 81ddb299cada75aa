/*
 * Keeps two secrets in a platform credential store: a session as serialized text, and a random
 * pickle key as hex digits. Loading and saving go through the store's name check before the entry
 * is read or written, and a failure comes back as a CredentialProblem that may carry the
 * underlying error as its cause. The pickle key is created on first use, with its read and write
 * under one process-wide mutex.
 */
#include <quoralin/credentials/credentials.hpp>

#include <mutex>

#include <sodium.h>

#include <quoralin/records/encoding.hpp>

namespace quoralin::client_core::inline credentials {

using platform::CredentialFault;
using platform::CredentialStore;

namespace {

tl::unexpected<CredentialFailure> refused(CredentialProblem problem) {
    return tl::unexpected(CredentialFailure{problem, std::nullopt});
}
tl::unexpected<CredentialFailure> refused(CredentialProblem problem, const platform::CredentialError& cause) {
    return tl::unexpected(CredentialFailure{problem, Error(cause.message)});
}
tl::unexpected<CredentialFailure> refused(CredentialProblem problem, Error cause) {
    return tl::unexpected(CredentialFailure{problem, std::move(cause)});
}

// Keeps secrets out of freed memory.
struct Wiped {
    std::string text;
    ~Wiped() {
        // sodium_memzero is used because a compiler may drop a plain memset on memory that is
        // about to be freed.
        if (!text.empty()) sodium_memzero(text.data(), text.size());
    }
};

struct WipedBytes {
    records::Bytes bytes;
    ~WipedBytes() {
        if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
    }
};

// One mutex serves every store in the process, and the function-local static makes its first use
// from several threads well defined.
std::mutex& pickle_key_mutex() {
    static std::mutex m;
    return m;
}

// With no default case, a compiler that warns about unhandled enumerators can point out a newly
// added one.
const char* problem_name(CredentialProblem problem) {
    switch (problem) {
        case CredentialProblem::no_manager: return "no_manager";
        case CredentialProblem::session_missing: return "session_missing";
        case CredentialProblem::session_not_prepared: return "session_not_prepared";
        case CredentialProblem::session_not_saved: return "session_not_saved";
        case CredentialProblem::no_manager_e2ee: return "no_manager_e2ee";
        case CredentialProblem::key_damaged: return "key_damaged";
        case CredentialProblem::key_wrong_length: return "key_wrong_length";
        case CredentialProblem::key_not_saved: return "key_not_saved";
        case CredentialProblem::key_not_read: return "key_not_read";
    }
    return "unknown";
}

}  // namespace

std::string describe(const CredentialFailure& failure) {
    std::string text = problem_name(failure.problem);
    if (failure.cause) text += ": " + failure.cause->full();
    return text;
}

CredentialResult<void> session_credential_entry(const CredentialStore& store) {
    if (auto names = store.check_names(kSessionAccount); !names)
        return refused(CredentialProblem::no_manager, names.error());
    return {};
}

CredentialResult<StoredSession> load_stored_session(const CredentialStore& store) {
    if (auto entry = session_credential_entry(store); !entry) return tl::unexpected(entry.error());
    auto text = store.read(kSessionAccount);
    // Any read failure becomes session_missing, a locked store included, so only the cause tells
    // the two apart.
    if (!text) return refused(CredentialProblem::session_missing, text.error());
    Wiped wiped{std::move(*text)};
    // Text that is no session record does not fail here: it comes back as a version 0 session with
    // the whole text as access token.
    return records::read_stored_session(wiped.text);
}

CredentialResult<void> save_stored_session(CredentialStore& store, const StoredSession& session) {
    auto json = records::write(session);
    // Serializing comes first, so a session that cannot be written, such as one with invalid
    // UTF-8, is refused before the store is touched.
    if (!json) return refused(CredentialProblem::session_not_prepared, std::move(json.error()));
    Wiped wiped{std::move(*json)};
    if (auto names = store.check_names(kSessionAccount); !names)
        return refused(CredentialProblem::no_manager, names.error());
    if (auto written = store.write(kSessionAccount, wiped.text); !written)
        return refused(CredentialProblem::session_not_saved, written.error());
    return {};
}

CredentialResult<PickleKey> load_or_create_e2ee_pickle_key(CredentialStore& store) {
    if (auto names = store.check_names(kPickleKeyAccount); !names)
        return refused(CredentialProblem::no_manager_e2ee, names.error());
    // Held from the read through the write; otherwise two threads could both find no key, and the
    // later write would replace a key already handed out.
    std::lock_guard lock(pickle_key_mutex());
    auto read = store.read(kPickleKeyAccount);
    if (read) {
        Wiped hex{std::move(*read)};
        auto decoded = records::hex_decode(hex.text);
        if (!decoded) return refused(CredentialProblem::key_damaged);
        WipedBytes bytes{std::move(*decoded)};
        // An empty entry decodes to zero bytes and is refused here too, not treated as absent.
        if (bytes.bytes.size() != PickleKey{}.size()) return refused(CredentialProblem::key_wrong_length);
        PickleKey key;
        std::copy(bytes.bytes.begin(), bytes.bytes.end(), key.begin());
        return key;
    }
    // Only an absent entry may lead to a new key. A locked or unreadable store may still hold one,
    // which a write would replace.
    if (read.error().fault != CredentialFault::absent) return refused(CredentialProblem::key_not_read, read.error());

    // sodium_init returns 1 when the library is already initialized, so only a negative result is
    // a failure.
    if (sodium_init() < 0) return refused(CredentialProblem::key_not_saved, Error("random generator unavailable"));
    PickleKey key;
    randombytes_buf(key.data(), key.size());
    Wiped hex{records::hex_encode(key)};
    // The key is returned only once it is stored; otherwise the next call would make a different
    // one.
    if (auto written = store.write(kPickleKeyAccount, hex.text); !written) {
        sodium_memzero(key.data(), key.size());
        return refused(CredentialProblem::key_not_saved, written.error());
    }
    return key;
}

}  // namespace quoralin::client_core::inline credentials
