/*
 * Wraps libolm's C accounts and sessions in owning C++ types that report failures as Result. Each
 * object lives in a heap block sized by libolm, with a handle pointing into it, and is cleared
 * before the block is freed. Most calls follow one pattern: ask libolm for the needed length,
 * allocate a buffer, make the call, test for the error value, then shrink the buffer to the length
 * returned. Randomness is supplied by this side, because libolm does not generate its own.
 */
#include "quoralin/crypto/olm.hpp"

#include <olm/olm.h>

#include <nlohmann/json.hpp>

namespace quoralin::crypto::olm {
namespace {

OlmAccount* acc(void* h) { return static_cast<OlmAccount*>(h); }
OlmSession* ses(void* h) { return static_cast<OlmSession*>(h); }

// The parentheses zero the block. The deleter carries the size because a bare pointer could not
// tell it how much to wipe.
OlmMemory allocate(std::size_t size) {
    return OlmMemory(new std::uint8_t[size](), FreeCleared{size});
}

// The bytes become key material inside libolm, so they are kept in a SecretBuffer and not in a
// plain vector.
SecretBuffer random_bytes(std::size_t n) {
    SecretBuffer out(n);
    random_fill({out.data(), out.size()});
    return out;
}

// libolm reports errors through the same size_t that otherwise holds a length, using its largest
// value. A result must pass this test before it is used as a size.
bool failed(std::size_t r) { return r == olm_error(); }

}  // namespace

void FreeCleared::operator()(std::uint8_t* p) const {
    // The wipe has to come first, as the memory may not be touched after delete.
    wipe(p, size);
    delete[] p;
}

// ---- Account

Account::~Account() {
    // A moved-from account no longer has memory, and its handle must not be used. Otherwise libolm
    // clears the object here, while the block still exists, since members are destroyed after the
    // destructor body.
    if (memory_) olm_clear_account(acc(handle_));
}

std::string Account::last_error() const { return olm_account_last_error(acc(handle_)); }

Result<Account> Account::create() {
    Account a;
    a.memory_ = allocate(olm_account_size());
    // The handle points into memory_, so the two have to stay together for as long as the account
    // lives.
    a.handle_ = ::olm_account(a.memory_.get());
    auto random = random_bytes(olm_create_account_random_length(acc(a.handle_)));
    if (failed(olm_create_account(acc(a.handle_), random.data(), random.size())))
        return fail(Error(a.last_error()).context("create Olm account"));
    return a;
}

// libolm needs an initialised account to unpickle into, so the block is set up as in create, but
// without generating keys.
Result<Account> Account::unpickle(const PickleKey& key, std::string_view pickle) {
    Account a;
    a.memory_ = allocate(olm_account_size());
    a.handle_ = ::olm_account(a.memory_.get());
    SecretBuffer copy(pickle);  // consumed by libolm
    if (failed(olm_unpickle_account(acc(a.handle_), key.data(), key.size(), copy.data(), copy.size())))
        return fail(a.last_error());
    return a;
}

// The pickle is encrypted under key, and the same key is needed to unpickle it. The account itself
// does not change.
Result<std::string> Account::pickle(const PickleKey& key) const {
    std::string out(olm_pickle_account_length(acc(handle_)), '\0');
    auto n = olm_pickle_account(acc(handle_), key.data(), key.size(), out.data(), out.size());
    if (failed(n)) return fail(last_error());
    out.resize(n);
    return out;
}

Result<Account::IdentityKeys> Account::identity_keys() const {
    std::string out(olm_account_identity_keys_length(acc(handle_)), '\0');
    auto n = olm_account_identity_keys(acc(handle_), out.data(), out.size());
    if (failed(n)) return fail(last_error());
    out.resize(n);
    // With exceptions turned off, malformed JSON yields a discarded value, which fails the
    // is_object test below.
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (!j.is_object() || !j.contains("curve25519") || !j.contains("ed25519") || !j["curve25519"].is_string() ||
        !j["ed25519"].is_string())
        return fail("unexpected Olm identity key listing");
    return IdentityKeys{j["curve25519"].get<std::string>(), j["ed25519"].get<std::string>()};
}

Result<std::string> Account::curve25519_key() const {
    auto k = identity_keys();
    if (!k) return fail(std::move(k.error()));
    return k->curve25519;
}

Result<std::string> Account::ed25519_key() const {
    auto k = identity_keys();
    if (!k) return fail(std::move(k.error()));
    return k->ed25519;
}

// The new key shows up in unpublished_fallback_keys until mark_keys_as_published is called.
Status Account::generate_fallback_key() {
    auto random = random_bytes(olm_account_generate_fallback_key_random_length(acc(handle_)));
    if (failed(olm_account_generate_fallback_key(acc(handle_), random.data(), random.size())))
        return fail(last_error());
    return {};
}

// libolm answers with JSON that maps key ids to keys, such as {"curve25519": {"AAAAAQ": "<key>"}}.
// Only the key texts are returned. After publication the inner object is empty, which gives an
// empty vector and no error.
Result<std::vector<std::string>> Account::unpublished_fallback_keys() const {
    std::string out(olm_account_unpublished_fallback_key_length(acc(handle_)), '\0');
    auto n = olm_account_unpublished_fallback_key(acc(handle_), out.data(), out.size());
    if (failed(n)) return fail(last_error());
    out.resize(n);
    auto j = nlohmann::ordered_json::parse(out, nullptr, false);
    if (!j.is_object() || !j.contains("curve25519") || !j["curve25519"].is_object())
        return fail("unexpected Olm fallback key listing");
    std::vector<std::string> keys;
    for (const auto& [id, value] : j["curve25519"].items()) {
        (void)id;
        if (!value.is_string()) return fail("unexpected Olm fallback key listing");
        keys.push_back(value.get<std::string>());
    }
    return keys;
}

// Applies to one-time keys as well as the fallback key. The private parts stay in the account, so
// messages that use them can still be opened.
void Account::mark_keys_as_published() { olm_account_mark_keys_as_published(acc(handle_)); }

// The result is unpadded base64: 64 signature bytes become 86 characters.
Result<std::string> Account::sign(std::span<const std::uint8_t> message) const {
    std::string out(olm_account_signature_length(acc(handle_)), '\0');
    auto n = olm_account_sign(acc(handle_), message.data(), message.size(), out.data(), out.size());
    if (failed(n)) return fail(last_error());
    out.resize(n);
    return out;
}

// ---- Session

Session::~Session() {
    // As with Account, a moved-from session has nothing to clear.
    if (memory_) olm_clear_session(ses(handle_));
}

std::string Session::last_error() const { return olm_session_last_error(ses(handle_)); }

// Gives an initialised session without keys, which the caller must then fill by creating or
// unpickling. It has no failing path, which is why callers use the result without checking it.
Result<Session> Session::blank() {
    Session s;
    s.memory_ = allocate(olm_session_size());
    s.handle_ = ::olm_session(s.memory_.get());
    return s;
}

// Their one-time key may also be a fallback key, as libolm treats both alike here. Nothing is sent
// by this call; the first encrypted message carries what the peer needs to set up its side.
Result<Session> Session::outbound(const Account& account, std::string_view their_identity_key,
                                  std::string_view their_one_time_key) {
    auto s = blank();
    auto random = random_bytes(olm_create_outbound_session_random_length(ses(s->handle_)));
    if (failed(olm_create_outbound_session(ses(s->handle_), acc(account.raw()), their_identity_key.data(),
                                           their_identity_key.size(), their_one_time_key.data(),
                                           their_one_time_key.size(), random.data(), random.size())))
        return fail(s->last_error());
    return s;
}

Result<Session> Session::inbound_from(Account& account, std::string_view their_identity_key, const Message& message) {
    // Only a pre-key message contains the sender's keys for the handshake.
    if (message.type != OLM_MESSAGE_TYPE_PRE_KEY) return fail("not a pre-key message");
    auto s = blank();
    // libolm decodes the base64 in place and destroys its input, so it works on a copy and the
    // caller can still decrypt the same message.
    std::string copy = message.body;
    auto r = olm_create_inbound_session_from(ses(s->handle_), acc(account.raw()), their_identity_key.data(),
                                             their_identity_key.size(), copy.data(), copy.size());
    if (failed(r)) return fail(s->last_error());
    return s;
}

Result<Session> Session::unpickle(const PickleKey& key, std::string_view pickle) {
    auto s = blank();
    // Unpickling overwrites its input with decrypted secrets, so the copy goes into a
    // SecretBuffer.
    SecretBuffer copy(pickle);
    if (failed(olm_unpickle_session(ses(s->handle_), key.data(), key.size(), copy.data(), copy.size())))
        return fail(s->last_error());
    return s;
}

Result<std::string> Session::pickle(const PickleKey& key) const {
    std::string out(olm_pickle_session_length(ses(handle_)), '\0');
    auto n = olm_pickle_session(ses(handle_), key.data(), key.size(), out.data(), out.size());
    if (failed(n)) return fail(last_error());
    out.resize(n);
    return out;
}

// Type, random length and message length depend on the current ratchet state, so they are asked
// for before olm_encrypt advances it. The session has to be saved after this call, or a later load
// would reuse the same message key.
Result<Message> Session::encrypt(std::span<const std::uint8_t> plaintext) {
    Message m;
    // The type doubles as the error value here, so it is tested before the message is built.
    m.type = olm_encrypt_message_type(ses(handle_));
    if (failed(m.type)) return fail(last_error());
    auto random = random_bytes(olm_encrypt_random_length(ses(handle_)));
    m.body.assign(olm_encrypt_message_length(ses(handle_), plaintext.size()), '\0');
    auto n = olm_encrypt(ses(handle_), plaintext.data(), plaintext.size(), random.data(), random.size(), m.body.data(),
                         m.body.size());
    if (failed(n)) return fail(last_error());
    m.body.resize(n);
    return m;
}

Result<SecretBuffer> Session::decrypt(const Message& message) {
    std::string copy = message.body;
    // This length query also destroys its input buffer. The result is an upper bound, and the true
    // length is known only after decryption.
    auto max = olm_decrypt_max_plaintext_length(ses(handle_), message.type, copy.data(), copy.size());
    if (failed(max)) return fail(last_error());
    SecretBuffer out(max);
    // Restores the body that the length query has overwritten; without this olm_decrypt would read
    // garbage.
    copy = message.body;
    auto n = olm_decrypt(ses(handle_), message.type, copy.data(), copy.size(), out.data(), out.size());
    if (failed(n)) return fail(last_error());
    out.resize(n);
    return out;
}

// Tells whether this session was set up by the same pre-key handshake as the message. libolm
// returns 1 for a match and 0 for none, and an error counts as no match.
bool Session::matches_inbound_from(std::string_view their_identity_key, const Message& message) const {
    if (message.type != OLM_MESSAGE_TYPE_PRE_KEY) return false;
    std::string copy = message.body;
    auto r = olm_matches_inbound_session_from(ses(handle_), their_identity_key.data(), their_identity_key.size(),
                                              copy.data(), copy.size());
    return !failed(r) && r == 1;
}

// Until this becomes true, an outbound session keeps producing pre-key messages.
bool Session::has_received_message() const { return olm_session_has_received_message(ses(handle_)) != 0; }

Result<std::string> Session::id() const {
    std::string out(olm_session_id_length(ses(handle_)), '\0');
    auto n = olm_session_id(ses(handle_), out.data(), out.size());
    if (failed(n)) return fail(last_error());
    out.resize(n);
    return out;
}

}  // namespace quoralin::crypto::olm
