/*
 * Encrypts and decrypts RTP and RTCP packets through libsrtp2, whose functions are called through
 * a table resolved at run time. SrtpSession::create opens and initialises the library, then builds
 * one context from the local key for sending and one from the remote key for receiving. The four
 * packet methods share run, which copies the input, lets libsrtp change the copy in place and
 * trims it to the resulting length. The contexts carry replay state from packet to packet, so a
 * session must last as long as its stream.
 */
#include "quoralin/media/srtp.hpp"

#include <climits>
#include <mutex>
#include <string>

#include <srtp2/srtp.h>

#include <quoralin/lazy_library/lazy_library.hpp>

namespace quoralin::media {
namespace {

// libsrtp2 (and the NSS it pulls in) is opened when the first call needs it.
#define QUORALIN_SRTP_FUNCTIONS(X)                                                                  \
    X(srtp2, srtp_init) X(srtp2, srtp_create) X(srtp2, srtp_dealloc) X(srtp2, srtp_protect)       \
    X(srtp2, srtp_unprotect) X(srtp2, srtp_protect_rtcp) X(srtp2, srtp_unprotect_rtcp)            \
    X(srtp2, srtp_crypto_policy_set_rtp_default)

// The function list is expanded here for the fields and again in resolve for the binding, so a
// further libsrtp call has to be added to the list before it can be used through lib().
struct Srtp {
    QUORALIN_SRTP_FUNCTIONS(QUORALIN_LAZY_FIELD)
};

Result<Srtp> resolve() {
    static LazyLibrary srtp2("libsrtp2.so.1");
    Srtp table;
    QUORALIN_SRTP_FUNCTIONS(QUORALIN_LAZY_BIND_TABLE)
    return table;
}

const Result<Srtp>& srtp_library() { return resolved_once<&resolve>(); }

// For code that runs only once a session exists, so the library is open.
const Srtp& lib() { return *srtp_library(); }

// Gives the call, a reason and the numeric code, as in "srtp_unprotect: replayed packet (9)".
// Codes without a case read "error", and the number tells them apart.
std::string status_text(const char* call, srtp_err_status_t status) {
    const char* what = "error";
    switch (status) {
        case srtp_err_status_auth_fail: what = "authentication failed"; break;
        case srtp_err_status_replay_fail: what = "replayed packet"; break;
        case srtp_err_status_replay_old: what = "packet too old"; break;
        case srtp_err_status_bad_param: what = "bad parameter"; break;
        case srtp_err_status_alloc_fail: what = "out of memory"; break;
        case srtp_err_status_parse_err: what = "malformed packet"; break;
        default: break;
    }
    return std::string(call) + ": " + what + " (" + std::to_string(static_cast<int>(status)) + ")";
}

// srtp_init runs once per process. Its result is kept, so after a failure every later session gets
// the same error instead of a second attempt.
Status init_library() {
    static std::once_flag once;
    static srtp_err_status_t result = srtp_err_status_ok;
    // Must come before the call below, because lib() dereferences the table without a check.
    if (!srtp_library()) return fail(srtp_library().error());
    std::call_once(once, [] { result = lib().srtp_init(); });
    if (result != srtp_err_status_ok) return fail(status_text("srtp_init", result));
    return {};
}

// Zeroing the policy also clears its next pointer, which ends libsrtp's list of policies. The
// default crypto policy reads 30 key bytes, 16 of master key and 14 of salt.
Result<srtp_t> make_context(const SrtpMasterKey& key, srtp_ssrc_type_t direction) {
    srtp_policy_t policy{};
    // srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80 is a macro for this one.
    lib().srtp_crypto_policy_set_rtp_default(&policy.rtp);
    lib().srtp_crypto_policy_set_rtp_default(&policy.rtcp);
    policy.ssrc.type = direction;
    // libsrtp copies the key while it builds the context.
    SrtpMasterKey copy = key;
    // The field takes a pointer to non-const bytes, which the const parameter cannot give.
    policy.key = copy.data();
    // Lets RTP packets arrive out of order: one that is further behind the newest than this window
    // is refused as too old, and one inside it is accepted only once.
    policy.window_size = 1024;
    // Protecting a second packet with an already used sequence number fails, since it would reuse
    // the same key stream.
    policy.allow_repeat_tx = 0;
    srtp_t context = nullptr;
    if (auto status = lib().srtp_create(&context, &policy); status != srtp_err_status_ok)
        return fail(status_text("srtp_create", status));
    return context;
}

// room is the most that call may append. A 172-byte RTP packet protected with the 80-bit tag comes
// back as 182 bytes; unprotecting shortens it again.
template <typename Call>
Result<std::vector<std::uint8_t>> run(const char* name, srtp_t context, std::span<const std::uint8_t> in,
                                      std::size_t room, Call call) {
    // libsrtp takes the length as an int; subtracting room from the limit, rather than adding it
    // to the size, keeps the test itself from overflowing.
    if (in.size() > INT_MAX - room) return fail(std::string(name) + ": packet too large");
    std::vector<std::uint8_t> buffer(in.size() + room);
    std::copy(in.begin(), in.end(), buffer.begin());
    int length = static_cast<int>(in.size());
    if (auto status = call(context, buffer.data(), &length); status != srtp_err_status_ok)
        return fail(status_text(name, status));
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
}

}  // namespace

// Owns both handles. The null checks matter when create fails halfway and only some of them were
// set.
struct SrtpSession::Contexts {
    srtp_t outbound = nullptr;
    srtp_t inbound = nullptr;
    ~Contexts() {
        if (outbound) lib().srtp_dealloc(outbound);
        if (inbound) lib().srtp_dealloc(inbound);
    }
};

SrtpSession::SrtpSession(std::unique_ptr<Contexts> contexts) : contexts_(std::move(contexts)) {}
// Defined where Contexts is complete, as the unique_ptr needs that to delete it.
SrtpSession::~SrtpSession() = default;

Result<std::unique_ptr<SrtpSession>> SrtpSession::create(const SrtpKeys& keys) {
    if (auto ok = init_library(); !ok) return fail(ok.error());
    auto contexts = std::make_unique<Contexts>();
    // The keys are crossed between peers: what one side holds as local, the other must hold as
    // remote.
    auto out = make_context(keys.local, ssrc_any_outbound);
    if (!out) return fail(out.error());
    contexts->outbound = *out;
    auto in = make_context(keys.remote, ssrc_any_inbound);
    // Returning here destroys contexts, which releases the outbound handle already stored in it.
    if (!in) return fail(in.error());
    contexts->inbound = *in;
    return std::unique_ptr<SrtpSession>(new SrtpSession(std::move(contexts)));
}

Result<std::vector<std::uint8_t>> SrtpSession::protect_rtp(std::span<const std::uint8_t> rtp) {
    return run("srtp_protect", contexts_->outbound, rtp, SRTP_MAX_TRAILER_LEN,
               [](srtp_t c, std::uint8_t* p, int* n) { return lib().srtp_protect(c, p, n); });
}

// Needs no extra room because the result is never longer than the input. A forged or repeated
// packet comes back as an error with no data.
Result<std::vector<std::uint8_t>> SrtpSession::unprotect_rtp(std::span<const std::uint8_t> srtp) {
    return run("srtp_unprotect", contexts_->inbound, srtp, 0,
               [](srtp_t c, std::uint8_t* p, int* n) { return lib().srtp_unprotect(c, p, n); });
}

Result<std::vector<std::uint8_t>> SrtpSession::protect_rtcp(std::span<const std::uint8_t> rtcp) {
    // SRTCP adds a four-byte word with the encryption flag and packet index, on top of the trailer
    // that RTP may need.
    return run("srtp_protect_rtcp", contexts_->outbound, rtcp, SRTP_MAX_TRAILER_LEN + 4,
               [](srtp_t c, std::uint8_t* p, int* n) { return lib().srtp_protect_rtcp(c, p, n); });
}

Result<std::vector<std::uint8_t>> SrtpSession::unprotect_rtcp(std::span<const std::uint8_t> srtcp) {
    return run("srtp_unprotect_rtcp", contexts_->inbound, srtcp, 0,
               [](srtp_t c, std::uint8_t* p, int* n) { return lib().srtp_unprotect_rtcp(c, p, n); });
}

}  // namespace quoralin::media
