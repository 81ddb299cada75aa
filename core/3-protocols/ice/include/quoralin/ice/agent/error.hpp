#pragma once
// The agent's failure value: 56 plain variants with fixed texts, and nine that carry a failure of
// a component (integer and address parsing, the OS, the network layer, STUN, URLs, mDNS, TURN)
// or a text. Each has a text and a name form; the carrying ones expose their cause.
#include <cstdint>
#include <memory>
#include <string>

#include <quoralin/common/result.hpp>

#include <quoralin/ice/net/error.hpp>
#include <quoralin/ice/stun/message.hpp>

namespace quoralin::ice::agent {

enum class ErrorKind : std::uint8_t {
    ErrUnknownType,
    ErrSchemeType,
    ErrStunQuery,
    ErrInvalidQuery,
    ErrHost,
    ErrPort,
    ErrLocalUfragInsufficientBits,
    ErrLocalPwdInsufficientBits,
    ErrProtoType,
    ErrClosed,
    ErrNoCandidatePairs,
    ErrCanceledByCaller,
    ErrMultipleStart,
    ErrRemoteUfragEmpty,
    ErrRemotePwdEmpty,
    ErrNoOnCandidateHandler,
    ErrMultipleGatherAttempted,
    ErrUsernameEmpty,
    ErrPasswordEmpty,
    ErrAddressParseFailed,
    ErrLiteUsingNonHostCandidates,
    ErrUselessUrlsProvided,
    ErrUnsupportedNat1to1IpCandidateType,
    ErrInvalidNat1to1IpMapping,
    ErrExternalMappedIpNotFound,
    ErrMulticastDnsWithNat1to1IpMapping,
    ErrIneffectiveNat1to1IpMappingHost,
    ErrIneffectiveNat1to1IpMappingSrflx,
    ErrInvalidMulticastDnshostName,
    ErrRestartWhenGathering,
    ErrRunCanceled,
    ErrTcpMuxNotInitialized,
    ErrTcpRemoteAddrAlreadyExists,
    ErrSendPacket,
    ErrAttributeTooShortIceCandidate,
    ErrParseComponent,
    ErrParsePriority,
    ErrParsePort,
    ErrParseRelatedAddr,
    ErrParseType,
    ErrUnknownCandidateType,
    ErrGetXorMappedAddrResponse,
    ErrConnectionAddrAlreadyExist,
    ErrReadingStreamingPacket,
    ErrWriting,
    ErrClosingConnection,
    ErrDetermineNetworkType,
    ErrMissingProtocolScheme,
    ErrTooManyColonsAddr,
    ErrRead,
    ErrUnknownRole,
    ErrMismatchUsername,
    ErrIceWriteStunMessage,
    ErrInvalidUrl,
    ErrUrlParse,
    ErrCandidateIpNotFound,
    // carrying variants
    ParseInt,
    ParseIp,
    Io,
    Util,
    Stun,
    ParseUrl,
    Mdns,
    Turn,
    Other,
};

constexpr std::size_t kErrorKindCount = 65;

// A wrapped component failure, seen as a generic error: a text, a name form and a cause.
struct Cause {
    std::string text;
    std::string name_form;
    std::shared_ptr<const Cause> cause;
};

enum class ParseIntKind : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow, Zero };

class Error {
public:
    Error(ErrorKind kind);  // a plain variant
    static Error parse_int(ParseIntKind kind);
    static Error parse_ip(std::string what = "invalid IP address syntax");
    // An operating-system I/O error: errno and its text.
    static Error io(int os_code, std::string os_text);
    static Error util(const net::Error& e);
    static Error stun(const stun::Error& e);
    static Error parse_url(std::string parser_text);
    static Error mdns(std::string text, std::string name_form);
    static Error turn(Cause c);
    static Error other(std::string text);

    ErrorKind kind() const { return kind_; }
    std::string text() const;
    std::string name_form() const;
    // The wrapped failure; none for plain variants and for Other.
    const Cause* cause() const { return cause_.get(); }

    friend bool operator==(const Error& e, ErrorKind k) { return e.kind_ == k; }

private:
    Error(ErrorKind kind, std::string text, std::shared_ptr<const Cause> cause)
        : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}
    ErrorKind kind_;
    std::string text_;  // Other's text
    std::shared_ptr<const Cause> cause_;
};

// The name of a plain variant, e.g. "ErrClosed"; the head of composed texts.
const char* error_name(ErrorKind kind);
// The fixed text of a plain variant.
const char* error_text(ErrorKind kind);

template <typename T>
using Result = quoralin::Result<T, Error>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace quoralin::ice::agent
