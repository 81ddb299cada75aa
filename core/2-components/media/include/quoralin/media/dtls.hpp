#pragma once
// DTLS 1.2 for DTLS-SRTP (RFC 5763, 5764), as a state machine that does no I/O of its own:
// the caller feeds it received datagrams, sends what it hands back, and runs its
// retransmission timer. The peer's certificate is accepted only when its SHA-256 digest is
// the fingerprint the peer's session description announced. OpenSSL stays in the source file.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quoralin/media/srtp.hpp>
#include <quoralin/common/result.hpp>

// OpenSSL's certificate-check context, named for the callback below.
struct x509_store_ctx_st;
struct ssl_st;

namespace quoralin::media {

// A self-signed ECDSA P-256 certificate with its key, made fresh for each connection.
class DtlsCertificate {
public:
    static Result<std::shared_ptr<const DtlsCertificate>> generate();
    ~DtlsCertificate();

    // SHA-256 of the DER form as upper-case hex pairs joined by ':' (the SDP form).
    const std::string& fingerprint() const { return fingerprint_; }

    struct Native;
    const Native& native() const { return *native_; }

private:
    DtlsCertificate(std::unique_ptr<Native> native, std::string fingerprint);
    std::unique_ptr<Native> native_;
    std::string fingerprint_;
};

// Normalises an SDP fingerprint value ("ab:CD:..." → "AB:CD:..."); fails unless it is 32
// hex pairs separated by ':'.
Result<std::string> normalize_sha256_fingerprint(std::string_view value);

enum class DtlsRole { client, server };
enum class DtlsState { connecting, connected, failed, closed };

class DtlsEndpoint {
public:
    // The first retransmission waits `first_retransmit`, each later one twice the one
    // before, up to a minute.
    static Result<std::unique_ptr<DtlsEndpoint>> create(DtlsRole role, std::shared_ptr<const DtlsCertificate> certificate,
                                                        std::string remote_fingerprint,
                                                        std::chrono::milliseconds first_retransmit = std::chrono::seconds(1));
    ~DtlsEndpoint();
    DtlsEndpoint(const DtlsEndpoint&) = delete;
    DtlsEndpoint& operator=(const DtlsEndpoint&) = delete;

    // The client's first flight; nothing for the server, which waits for it.
    void start();
    void handle_datagram(std::span<const std::uint8_t> datagram);
    // Datagrams to send, in order; each is sent as it is. What one call above wrote is packed
    // into datagrams of at most the link MTU (1200 bytes), a resent flight as the first was.
    std::vector<std::vector<std::uint8_t>> take_outgoing();

    // How long until the handshake wants its retransmission timer run; none when it does not.
    std::optional<std::chrono::milliseconds> retransmit_in() const;
    void handle_timer();

    // Sends close_notify (once connected) and stops.
    void close();

    DtlsState state() const { return state_; }
    DtlsRole role() const { return role_; }
    // Why the state is failed.
    const std::string& failure() const { return failure_; }

    // The SRTP master keys from the exporter; only once connected.
    Result<SrtpKeys> srtp_keys() const;

    struct Native;

private:
    DtlsEndpoint(DtlsRole role, std::string remote_fingerprint);
    void drive();
    void set_failed(std::string why);

    DtlsRole role_;
    std::string remote_fingerprint_;
    DtlsState state_ = DtlsState::connecting;
    std::string failure_;
    bool fingerprint_mismatch_ = false;
    std::unique_ptr<Native> native_;

    // OpenSSL's certificate check, replaced by the fingerprint comparison.
    static int verify_peer(::x509_store_ctx_st* store, void* endpoint);
    static unsigned int next_retransmit(::ssl_st* ssl, unsigned int previous_us);

    unsigned int first_retransmit_us_ = 1'000'000;
};

}  // namespace quoralin::media
