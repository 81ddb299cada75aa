/*
 * Runs the DTLS 1.2 handshake that checks a peer by its certificate fingerprint and yields the
 * SRTP master keys, leaving all socket work to the caller. OpenSSL reads and writes through a
 * custom BIO backed by memory in the endpoint. The caller creates an endpoint, calls start, passes
 * received datagrams to handle_datagram and, while connecting, calls handle_timer once the delay
 * from retransmit_in has passed. After each such step, and after close, it has to send what
 * take_outgoing returns. The keys can be exported only while the state is connected.
 */
#include "quoralin/media/dtls.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <quoralin/common/hex.hpp>

namespace quoralin::media {
namespace {

// Upper limit in bytes for joining writes into one datagram, and the MTU that OpenSSL is told to
// split its flights by.
constexpr long kLinkMtu = 1200;
// Both peers must feed the same label to the exporter, or their keys differ. The array is 20 bytes
// with its terminator, so srtp_keys passes 19.
constexpr char kExporterLabel[] = "EXTRACTOR-dtls_srtp";

// Reports the oldest queued error and drops the rest, so that leftovers cannot be blamed on a
// later call. With an empty queue the result is just the given text.
std::string openssl_error(const char* what) {
    std::string text = what;
    if (unsigned long code = ERR_get_error(); code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += ": ";
        text += buffer;
    }
    ERR_clear_error();
    return text;
}

// Writes uppercase pairs joined by colons, so bytes 0a ff become "0A:FF". This has to stay the
// form normalize_sha256_fingerprint produces, because verify_peer compares the two as strings.
std::string hex_fingerprint(const unsigned char* digest, unsigned int length) {
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        if (i) out += ':';
        out += kHexDigitsUpper[digest[i] >> 4];
        out += kHexDigitsUpper[digest[i] & 0x0f];
    }
    return out;
}

// Returns an empty string when the digest fails, which can never equal a normalized fingerprint of
// 95 characters.
std::string certificate_fingerprint(X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) return {};
    return hex_fingerprint(digest, length);
}

// One datagram in at a time. OpenSSL packs a first flight into datagrams of the link MTU
// itself, but resends a flight one message per write; so the writes of one step (start, a
// datagram handled, a timer run, close) share a datagram while they fit in the MTU, and a
// resent flight leaves packed as the first did instead of one message per datagram, each a
// loss of its own. A write is always whole records, so none straddles two datagrams.
struct DatagramBio {
    // Borrowed from the caller of handle_datagram and read only while has_incoming is set.
    std::span<const std::uint8_t> incoming;
    bool has_incoming = false;
    std::vector<std::vector<std::uint8_t>> outgoing;
    // The last outgoing datagram belongs to this step and may take more.
    bool packing = false;
};

int bio_write(BIO* bio, const char* data, size_t length, size_t* written) {
    auto* state = static_cast<DatagramBio*>(BIO_get_data(bio));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    // Writes of 700 and 400 bytes share a datagram of 1100; a further 200 would make 1300, so it
    // starts a new one. The empty check is needed because take_outgoing clears the queue without
    // resetting packing.
    if (state->packing && !state->outgoing.empty() &&
        state->outgoing.back().size() + length <= static_cast<std::size_t>(kLinkMtu))
        state->outgoing.back().insert(state->outgoing.back().end(), bytes, bytes + length);
    else
        state->outgoing.emplace_back(bytes, bytes + length);
    state->packing = true;
    *written = length;
    return 1;
}

int bio_read(BIO* bio, char* data, size_t length, size_t* read) {
    auto* state = static_cast<DatagramBio*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (!state->has_incoming) {
        // Marks the lack of input as temporary, so SSL_get_error answers WANT_READ and the
        // handshake waits instead of failing.
        BIO_set_retry_read(bio);
        return 0;
    }
    const size_t n = std::min(length, state->incoming.size());
    std::memcpy(data, state->incoming.data(), n);
    // One read uses up the whole datagram, as on a UDP socket; bytes beyond the given length are
    // dropped.
    state->has_incoming = false;
    *read = n;
    return 1;
}

long bio_ctrl(BIO*, int command, long, void*) {
    switch (command) {
        // OpenSSL flushes after writing a flight and takes failure as an error, so this must
        // answer 1 although nothing is buffered here.
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU: return kLinkMtu;
        default: return 0;
    }
}

int bio_create(BIO* bio) {
    // OpenSSL refuses to read or write a BIO that is not marked initialized.
    BIO_set_init(bio, 1);
    return 1;
}

// Nothing to free: the DatagramBio belongs to DtlsEndpoint::Native.
int bio_destroy(BIO*) { return 1; }

BIO_METHOD* datagram_bio_method() {
    // Built once on first use and shared by all endpoints, so a single BIO type index is taken; it
    // is kept for the life of the process.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quoralin datagram");
        BIO_meth_set_write_ex(m, bio_write);
        BIO_meth_set_read_ex(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        BIO_meth_set_destroy(m, bio_destroy);
        return m;
    }();
    return method;
}

}  // namespace

// Owns both OpenSSL objects. The free functions accept null, so generate can return early with
// either one unset.
struct DtlsCertificate::Native {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Native() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

DtlsCertificate::DtlsCertificate(std::unique_ptr<Native> native, std::string fingerprint)
    : native_(std::move(native)), fingerprint_(std::move(fingerprint)) {}
DtlsCertificate::~DtlsCertificate() = default;

// Makes a self-signed P-256 certificate valid for 30 days. The ok chain skips the remaining
// checked steps after a failure, and a single test reports it.
Result<std::shared_ptr<const DtlsCertificate>> DtlsCertificate::generate() {
    auto native = std::make_unique<Native>();
    native->key = EVP_EC_gen("P-256");
    if (!native->key) return fail(openssl_error("generate the DTLS key"));
    native->cert = X509_new();
    if (!native->cert) return fail(openssl_error("make the DTLS certificate"));
    X509* cert = native->cert;
    std::array<unsigned char, 8> serial{};
    if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) return fail(openssl_error("draw a serial number"));
    serial[0] &= 0x7f;  // a positive number
    std::uint64_t serial_value = 0;
    // Folds the bytes in with the first as the highest, so clearing the top bit of serial[0] keeps
    // the value below 2^63.
    for (auto b : serial) serial_value = (serial_value << 8) | b;
    // The version field counts from zero, so 2 means X.509 v3.
    bool ok = X509_set_version(cert, 2) == 1 && ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial_value) == 1;
    // Valid from a day back, so a peer whose clock runs a little behind accepts it.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), -86400) && X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quoralin"), -1, -1, 0) == 1;
    ok = ok && X509_set_issuer_name(cert, name) == 1 && X509_set_pubkey(cert, native->key) == 1;
    // Signing comes after all fields are set because the signature covers them. X509_sign returns
    // the signature length, hence the test for more than 0.
    ok = ok && X509_sign(cert, native->key, EVP_sha256()) > 0;
    if (!ok) return fail(openssl_error("make the DTLS certificate"));
    // Taken after signing, since the digest covers the whole encoded certificate, signature
    // included.
    std::string fingerprint = certificate_fingerprint(cert);
    if (fingerprint.empty()) return fail(openssl_error("digest the DTLS certificate"));
    return std::shared_ptr<const DtlsCertificate>(new DtlsCertificate(std::move(native), std::move(fingerprint)));
}

// Accepts 32 hex pairs with colons between them, 32 * 3 - 1 = 95 characters, and uppercases them.
// Indexes 2, 5, 8 and so on must be colons, so "ab:cd" at the start becomes "AB:CD".
Result<std::string> normalize_sha256_fingerprint(std::string_view value) {
    if (value.size() != 32 * 3 - 1) return fail("fingerprint is not a SHA-256 digest");
    std::string out(value);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const bool colon_place = i % 3 == 2;
        // The character functions are undefined for negative values, which a plain char may hold.
        const auto c = static_cast<unsigned char>(out[i]);
        if (colon_place ? c != ':' : !std::isxdigit(c)) return fail("fingerprint is not a SHA-256 digest");
        out[i] = static_cast<char>(std::toupper(c));
    }
    return out;
}

// The destructor body runs before the members are destroyed, so the DatagramBio still exists while
// SSL_free releases the BIO that points to it.
struct DtlsEndpoint::Native {
    std::shared_ptr<const DtlsCertificate> certificate;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    DatagramBio bio;
    ~Native() {
        SSL_free(ssl);
        SSL_CTX_free(context);
    }
};

DtlsEndpoint::DtlsEndpoint(DtlsRole role, std::string remote_fingerprint)
    : role_(role), remote_fingerprint_(std::move(remote_fingerprint)), native_(std::make_unique<Native>()) {}
DtlsEndpoint::~DtlsEndpoint() = default;

// Takes the place of OpenSSL's chain validation: a self-signed certificate is accepted if its
// SHA-256 digest equals the expected one. The mismatch flag lets set_failed name the real cause
// instead of a general handshake error.
int DtlsEndpoint::verify_peer(::x509_store_ctx_st* store, void* arg) {
    auto* self = static_cast<DtlsEndpoint*>(arg);
    X509* cert = X509_STORE_CTX_get0_cert(store);
    if (cert && certificate_fingerprint(cert) == self->remote_fingerprint_) return 1;
    self->fingerprint_mismatch_ = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

// OpenSSL passes 0 for the first wait and then the previous one, in microseconds. A first wait of
// 250,000 is followed by 500,000 and 1,000,000, up to 60 seconds; doubling that cap still fits in
// 32 bits.
unsigned int DtlsEndpoint::next_retransmit(::ssl_st* ssl, unsigned int previous_us) {
    auto* self = static_cast<DtlsEndpoint*>(SSL_get_app_data(ssl));
    if (previous_us == 0) return self->first_retransmit_us_;
    return std::min(previous_us * 2, 60'000'000u);
}

Result<std::unique_ptr<DtlsEndpoint>> DtlsEndpoint::create(DtlsRole role, std::shared_ptr<const DtlsCertificate> certificate,
                                                           std::string remote_fingerprint,
                                                           std::chrono::milliseconds first_retransmit) {
    auto fingerprint = normalize_sha256_fingerprint(remote_fingerprint);
    if (!fingerprint) return fail(fingerprint.error());
    std::unique_ptr<DtlsEndpoint> self(new DtlsEndpoint(role, std::move(*fingerprint)));
    // Clamped to 1 to 60,000 ms before conversion, so zero or negative input becomes 1,000 µs and
    // the largest product is 60,000,000.
    self->first_retransmit_us_ =
        static_cast<unsigned int>(std::clamp<std::int64_t>(first_retransmit.count(), 1, 60'000) * 1000);
    Native& n = *self->native_;
    n.certificate = std::move(certificate);
    ERR_clear_error();
    n.context = SSL_CTX_new(DTLS_method());
    if (!n.context) return fail(openssl_error("make the DTLS context"));
    bool ok = SSL_CTX_set_min_proto_version(n.context, DTLS1_2_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(n.context, DTLS1_2_VERSION) == 1;
    ok = ok && SSL_CTX_use_certificate(n.context, n.certificate->native().cert) == 1 &&
         SSL_CTX_use_PrivateKey(n.context, n.certificate->native().key) == 1 && SSL_CTX_check_private_key(n.context) == 1;
    // The call to set the SRTP profiles answers 0 on success.
    ok = ok && SSL_CTX_set_tlsext_use_srtp(n.context, "SRTP_AES128_CM_SHA1_80") == 0;
    if (!ok) return fail(openssl_error("configure DTLS"));
    // As a server, the endpoint would otherwise ask for no certificate, or accept a client that
    // sends none, and verify_peer would never run.
    SSL_CTX_set_verify(n.context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // The raw pointer stays valid when the unique_ptr is returned, because moving it does not move
    // the endpoint.
    SSL_CTX_set_cert_verify_callback(n.context, &DtlsEndpoint::verify_peer, self.get());
    // Lets OpenSSL read as much as its buffer holds at once, since bio_read discards what a short
    // read leaves behind.
    SSL_CTX_set_read_ahead(n.context, 1);

    n.ssl = SSL_new(n.context);
    if (!n.ssl) return fail(openssl_error("make the DTLS connection"));
    BIO* bio = BIO_new(datagram_bio_method());
    if (!bio) return fail(openssl_error("make the DTLS datagram channel"));
    BIO_set_data(bio, &n.bio);
    // The SSL object takes over the BIO for both directions, so it must not be freed separately.
    SSL_set_bio(n.ssl, bio, bio);
    // Keeps OpenSSL from replacing the MTU set on the next line with one it queries.
    SSL_set_options(n.ssl, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(n.ssl, kLinkMtu);
    SSL_set_app_data(n.ssl, self.get());
    DTLS_set_timer_cb(n.ssl, &DtlsEndpoint::next_retransmit);
    if (role == DtlsRole::client) SSL_set_connect_state(n.ssl);
    else SSL_set_accept_state(n.ssl);
    return self;
}

// The first final state wins: later errors change neither a recorded failure nor a closed state.
void DtlsEndpoint::set_failed(std::string why) {
    if (state_ == DtlsState::failed || state_ == DtlsState::closed) return;
    state_ = DtlsState::failed;
    failure_ = fingerprint_mismatch_ ? "remote certificate does not match the fingerprint" : std::move(why);
}

// Advances the handshake as far as the available input allows and, once connected, goes straight
// on to reading, as the same datagram may hold further records.
void DtlsEndpoint::drive() {
    SSL* ssl = native_->ssl;
    if (state_ == DtlsState::connecting) {
        // SSL_get_error also looks at the thread's error queue, so stale entries have to go before
        // each SSL call.
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl);
        if (r == 1) {
            // A handshake can succeed without the SRTP extension being agreed, and then there
            // would be no profile to use the keys with.
            const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl);
            if (!profile || profile->id != SRTP_AES128_CM_SHA1_80) {
                set_failed("the peer agreed on no SRTP profile");
                return;
            }
            state_ = DtlsState::connected;
        } else {
            const int e = SSL_get_error(ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) set_failed(openssl_error("DTLS handshake failed"));
            return;
        }
    }
    if (state_ != DtlsState::connected) return;
    // No application data is carried; reading drains records and notices alerts.
    std::array<std::uint8_t, 2048> sink;
    for (;;) {
        ERR_clear_error();
        const int r = SSL_read(ssl, sink.data(), static_cast<int>(sink.size()));
        if (r > 0) continue;
        const int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
        // The peer sent close_notify, which is an orderly end and not a failure.
        if (e == SSL_ERROR_ZERO_RETURN) {
            state_ = DtlsState::closed;
            return;
        }
        set_failed(openssl_error("DTLS connection failed"));
        return;
    }
}

void DtlsEndpoint::start() {
    native_->bio.packing = false;
    // The client speaks first; a server has nothing to send until a datagram arrives.
    if (role_ == DtlsRole::client) drive();
}

void DtlsEndpoint::handle_datagram(std::span<const std::uint8_t> datagram) {
    if (state_ == DtlsState::failed || state_ == DtlsState::closed) return;
    native_->bio.packing = false;
    native_->bio.incoming = datagram;
    native_->bio.has_incoming = true;
    drive();
    // Drops the borrowed span even if OpenSSL did not read it, so a later step cannot touch bytes
    // the caller has released.
    native_->bio.has_incoming = false;
}

std::vector<std::vector<std::uint8_t>> DtlsEndpoint::take_outgoing() { return std::exchange(native_->bio.outgoing, {}); }

// Empty when no handshake is running or no timer is set. Microseconds are cut off, so 1,500 µs
// gives 1 ms; a call to handle_timer that comes early does nothing and the caller can ask again.
std::optional<std::chrono::milliseconds> DtlsEndpoint::retransmit_in() const {
    if (state_ != DtlsState::connecting) return std::nullopt;
    timeval tv{};
    if (DTLSv1_get_timeout(native_->ssl, &tv) != 1) return std::nullopt;
    return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

void DtlsEndpoint::handle_timer() {
    if (state_ != DtlsState::connecting) return;
    native_->bio.packing = false;
    ERR_clear_error();
    // Resends the last flight through bio_write if the timer has expired; a negative result means
    // OpenSSL gave up or could not resend.
    if (DTLSv1_handle_timeout(native_->ssl) < 0) set_failed(openssl_error("DTLS handshake timed out"));
}

void DtlsEndpoint::close() {
    if (state_ == DtlsState::connected) {
        native_->bio.packing = false;
        ERR_clear_error();
        // Queues a close_notify for the peer without waiting for its answer, so take_outgoing is
        // needed once more afterwards.
        SSL_shutdown(native_->ssl);
        ERR_clear_error();
    }
    // A failed endpoint stays failed, which keeps its failure text meaningful.
    if (state_ == DtlsState::connecting || state_ == DtlsState::connected) state_ = DtlsState::closed;
}

// Both peers export the same 60 bytes, two 16-byte keys and two 14-byte salts, and the role
// decides which half protects outgoing packets.
Result<SrtpKeys> DtlsEndpoint::srtp_keys() const {
    if (state_ != DtlsState::connected) return fail("DTLS is not connected");
    std::array<std::uint8_t, 60> material{};
    ERR_clear_error();
    if (SSL_export_keying_material(native_->ssl, material.data(), material.size(), kExporterLabel,
                                   sizeof kExporterLabel - 1, nullptr, 0, 0) != 1)
        return fail(openssl_error("export the SRTP keys"));
    // client key, server key, client salt, server salt (RFC 5764 4.2).
    SrtpMasterKey client{}, server{};
    // Each master key is its 16-byte key followed by its salt: the client takes bytes 0-15 and
    // 32-45, the server 16-31 and 46-59.
    std::copy_n(material.begin(), 16, client.begin());
    std::copy_n(material.begin() + 16, 16, server.begin());
    std::copy_n(material.begin() + 32, 14, client.begin() + 16);
    std::copy_n(material.begin() + 46, 14, server.begin() + 16);
    SrtpKeys keys;
    // What is local for one side is remote for the other; swapping them would leave both unable to
    // authenticate received packets.
    keys.local = role_ == DtlsRole::client ? client : server;
    keys.remote = role_ == DtlsRole::client ? server : client;
    return keys;
}

}  // namespace quoralin::media
