/*
 * Builds the agent's errors and renders them in two forms: a readable message from text() and a
 * structured, debug-style form from name_form(). Plain kinds take both strings from a table
 * indexed by the kind. Kinds that wrap a lower-level failure carry a shared, immutable Cause
 * holding both forms ready-made, which the factory functions fill in when the error is created.
 * Other is the exception, keeping its free text in the error itself.
 */
#include <quoralin/ice/agent/error.hpp>

#include <cstdio>

namespace quoralin::ice::agent {

namespace {

// One row per error kind: the identifier used by name_form() and the message used by text().
struct Entry {
    const char* name;
    const char* text;
};

// Rows are found by the numeric value of ErrorKind, so their order must match the enum exactly; a
// row inserted in the wrong place shifts the names and messages of those after it. Too many rows
// fail to compile, but too few leave null pointers at the end. The wrapping kinds near the end
// have empty or prefix-only text because text() reads their cause instead.
constexpr Entry kEntries[kErrorKindCount] = {
    {"ErrUnknownType", "Unknown type"},
    {"ErrSchemeType", "unknown scheme type"},
    {"ErrStunQuery", "queries not supported in stun address"},
    {"ErrInvalidQuery", "invalid query"},
    {"ErrHost", "invalid hostname"},
    {"ErrPort", "invalid port number"},
    {"ErrLocalUfragInsufficientBits", "local username fragment is less than 24 bits long"},
    {"ErrLocalPwdInsufficientBits", "local password is less than 128 bits long"},
    {"ErrProtoType", "invalid transport protocol type"},
    {"ErrClosed", "the agent is closed"},
    {"ErrNoCandidatePairs", "no candidate pairs available"},
    {"ErrCanceledByCaller", "connecting canceled by caller"},
    {"ErrMultipleStart", "attempted to start agent twice"},
    {"ErrRemoteUfragEmpty", "remote ufrag is empty"},
    {"ErrRemotePwdEmpty", "remote pwd is empty"},
    {"ErrNoOnCandidateHandler", "no on_candidate provided"},
    {"ErrMultipleGatherAttempted", "attempting to gather candidates during gathering state"},
    {"ErrUsernameEmpty", "username is empty"},
    {"ErrPasswordEmpty", "password is empty"},
    {"ErrAddressParseFailed", "failed to parse address"},
    {"ErrLiteUsingNonHostCandidates", "lite agents must only use host candidates"},
    {"ErrUselessUrlsProvided", "agent does not need URL with selected candidate types"},
    {"ErrUnsupportedNat1to1IpCandidateType", "unsupported 1:1 NAT IP candidate type"},
    {"ErrInvalidNat1to1IpMapping", "invalid 1:1 NAT IP mapping"},
    {"ErrExternalMappedIpNotFound", "external mapped IP not found"},
    {"ErrMulticastDnsWithNat1to1IpMapping", "mDNS gathering cannot be used with 1:1 NAT IP mapping for host candidate"},
    {"ErrIneffectiveNat1to1IpMappingHost", "1:1 NAT IP mapping for host candidate ineffective"},
    {"ErrIneffectiveNat1to1IpMappingSrflx", "1:1 NAT IP mapping for srflx candidate ineffective"},
    {"ErrInvalidMulticastDnshostName", "invalid mDNS HostName, must end with .local and can only contain a single '.'"},
    {"ErrRestartWhenGathering", "ICE Agent can not be restarted when gathering"},
    {"ErrRunCanceled", "run was canceled by done"},
    {"ErrTcpMuxNotInitialized", "TCP mux is not initialized"},
    {"ErrTcpRemoteAddrAlreadyExists", "conn with same remote addr already exists"},
    {"ErrSendPacket", "failed to send packet"},
    {"ErrAttributeTooShortIceCandidate", "attribute not long enough to be ICE candidate"},
    {"ErrParseComponent", "could not parse component"},
    {"ErrParsePriority", "could not parse priority"},
    {"ErrParsePort", "could not parse port"},
    {"ErrParseRelatedAddr", "could not parse related addresses"},
    {"ErrParseType", "could not parse type"},
    {"ErrUnknownCandidateType", "unknown candidate type"},
    {"ErrGetXorMappedAddrResponse", "failed to get XOR-MAPPED-ADDRESS response"},
    {"ErrConnectionAddrAlreadyExist", "connection with same remote address already exists"},
    {"ErrReadingStreamingPacket", "error reading streaming packet"},
    {"ErrWriting", "error writing to"},
    {"ErrClosingConnection", "error closing connection"},
    {"ErrDetermineNetworkType", "unable to determine networkType"},
    {"ErrMissingProtocolScheme", "missing protocol scheme"},
    {"ErrTooManyColonsAddr", "too many colons in address"},
    {"ErrRead", "unexpected error trying to read"},
    {"ErrUnknownRole", "unknown role"},
    {"ErrMismatchUsername", "username mismatch"},
    {"ErrIceWriteStunMessage", "the ICE conn can't write STUN messages"},
    {"ErrInvalidUrl", "invalid url"},
    {"ErrUrlParse", "relative URL without a base"},
    {"ErrCandidateIpNotFound", "Candidate IP could not be found"},
    {"ParseInt", "parse int: "},
    {"ParseIp", "parse addr: "},
    {"Io", ""},
    {"Util", ""},
    {"Stun", ""},
    {"ParseUrl", ""},
    {"Mdns", ""},
    {"Turn", ""},
    {"Other", ""},
};

std::string quote(const std::string& s) {
    std::string out = "\"";
    // Reading bytes as unsigned matters: where char is signed, bytes from 0x80 up would be
    // negative, pass the test for control characters below and be escaped. As it is, UTF-8
    // sequences are copied unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Causes are const and shared, so copies of an Error can point to the same one. The optional next
// links to a deeper cause.
std::shared_ptr<const Cause> make_cause(std::string text, std::string name, std::shared_ptr<const Cause> next = nullptr) {
    return std::make_shared<const Cause>(Cause{std::move(text), std::move(name), std::move(next)});
}

}  // namespace

// There is no range check here or in error_text: the kind must be a real enumerator with a row in
// the table.
const char* error_name(ErrorKind kind) { return kEntries[static_cast<std::size_t>(kind)].name; }
const char* error_text(ErrorKind kind) { return kEntries[static_cast<std::size_t>(kind)].text; }

// For kinds whose message comes from the table. The wrapping kinds need a factory below, because
// text() dereferences their cause.
Error::Error(ErrorKind kind) : kind_(kind) {}

// Both arrays are indexed by the ParseIntKind value and must stay in its order. Index 1 gives the
// text "parse int: invalid digit found in string" and the name form "ParseInt(ParseIntError {
// kind: InvalidDigit })".
Error Error::parse_int(ParseIntKind k) {
    static const char* texts[] = {"cannot parse integer from empty string", "invalid digit found in string",
                                  "number too large to fit in target type", "number too small to fit in target type",
                                  "number would be zero for non-zero type"};
    static const char* names[] = {"Empty", "InvalidDigit", "PosOverflow", "NegOverflow", "Zero"};
    const auto i = static_cast<std::size_t>(k);
    return Error(ErrorKind::ParseInt, {}, make_cause(texts[i], std::string("ParseIntError { kind: ") + names[i] + " }"));
}

Error Error::parse_ip(std::string what) {
    // The string is passed by copy because it is used in both arguments; their evaluation order is
    // unspecified, so a move in the first could empty it before quote reads it.
    return Error(ErrorKind::ParseIp, {}, make_cause(what, "AddrParseError(" + quote(what) + ")"));
}

// Builds a chain of two causes, with the operating system error innermost. Code 13 with
// "Permission denied" gives the text "io error: Permission denied" and the name form Io(IoError(Os
// { code: 13, message: "Permission denied" })).
Error Error::io(int os_code, std::string os_text) {
    auto os = make_cause(os_text, "Os { code: " + std::to_string(os_code) + ", message: " + quote(os_text) + " }");
    auto wrapper = make_cause("io error: " + os_text, "IoError(" + os->name_form + ")", os);
    return Error(ErrorKind::Io, {}, wrapper);
}

Error Error::util(const net::Error& e) { return Error(ErrorKind::Util, {}, make_cause(e.text, e.name_form())); }

Error Error::stun(const stun::Error& e) { return Error(ErrorKind::Stun, {}, make_cause(e.text, e.name_form())); }

Error Error::parse_url(std::string parser_text) {
    return Error(ErrorKind::ParseUrl, {}, make_cause(parser_text, "UrlError(" + quote(parser_text) + ")"));
}

Error Error::mdns(std::string text, std::string name_form) {
    return Error(ErrorKind::Mdns, {}, make_cause(std::move(text), std::move(name_form)));
}

// Takes a complete Cause, so any chain it already has through next is kept.
Error Error::turn(Cause c) { return Error(ErrorKind::Turn, {}, std::make_shared<const Cause>(std::move(c))); }

Error Error::other(std::string text) { return Error(ErrorKind::Other, std::move(text), nullptr); }

// Only the two parse kinds add a prefix here; the other wrapping kinds return the cause's text
// unchanged, and plain kinds fall through to the table.
std::string Error::text() const {
    switch (kind_) {
        case ErrorKind::ParseInt: return "parse int: " + cause_->text;
        case ErrorKind::ParseIp: return "parse addr: " + cause_->text;
        case ErrorKind::Io:
        case ErrorKind::Util:
        case ErrorKind::Stun:
        case ErrorKind::ParseUrl:
        case ErrorKind::Mdns:
        case ErrorKind::Turn: return cause_->text;
        case ErrorKind::Other: return text_;
        default: return error_text(kind_);
    }
}

std::string Error::name_form() const {
    // Other is tested first because it has no cause, and would otherwise be printed as a bare name
    // without its text.
    if (kind_ == ErrorKind::Other) return "Other(" + quote(text_) + ")";
    // The kind's name wraps the form of the cause. A plain kind skips this and gives just its
    // name, such as ErrClosed.
    if (cause_) return std::string(error_name(kind_)) + "(" + cause_->name_form + ")";
    return error_name(kind_);
}

}  // namespace quoralin::ice::agent
