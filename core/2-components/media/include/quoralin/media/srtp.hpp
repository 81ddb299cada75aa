#pragma once
// SRTP and SRTCP protection (RFC 3711) through libsrtp2 with the AES_CM_128_HMAC_SHA1_80
// profile, keyed from the DTLS exporter (RFC 5764): one context for what we send, one for
// what we receive. libsrtp2 stays inside the source file.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <quoralin/common/result.hpp>

namespace quoralin::media {

// A master key (16 bytes) followed by its salt (14 bytes).
using SrtpMasterKey = std::array<std::uint8_t, 30>;

struct SrtpKeys {
    SrtpMasterKey local;   // protects what this side sends
    SrtpMasterKey remote;  // opens what the peer sends
};

class SrtpSession {
public:
    static Result<std::unique_ptr<SrtpSession>> create(const SrtpKeys& keys);
    ~SrtpSession();
    SrtpSession(const SrtpSession&) = delete;
    SrtpSession& operator=(const SrtpSession&) = delete;

    Result<std::vector<std::uint8_t>> protect_rtp(std::span<const std::uint8_t> rtp);
    Result<std::vector<std::uint8_t>> unprotect_rtp(std::span<const std::uint8_t> srtp);
    Result<std::vector<std::uint8_t>> protect_rtcp(std::span<const std::uint8_t> rtcp);
    Result<std::vector<std::uint8_t>> unprotect_rtcp(std::span<const std::uint8_t> srtcp);

private:
    struct Contexts;
    explicit SrtpSession(std::unique_ptr<Contexts> contexts);
    std::unique_ptr<Contexts> contexts_;
};

}  // namespace quoralin::media
