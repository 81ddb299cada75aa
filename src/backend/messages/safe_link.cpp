// The link test. Addresses are read the way a browser reads them (scheme, then for http and
// https the authority with its credentials, host and port), so that what passes here is what
// the system's browser will open.
#include <QString>
#include <QUrl>

#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quoralin/backend/markdown.hpp"
#include "quoralin/backend/text_rules.hpp"

namespace quoralin::backend {
namespace {

// These tests compare ASCII ranges directly, so neither the locale nor the sign of a char changes
// the answer.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked is_hex first. Setting bit 0x20 folds capitals to small letters: 'F'
// becomes 'f', and 'f' - 'a' + 10 is 15.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// Decodes once, from left to right, and never looks at its own output again: "%2541" gives "%41",
// not "A". A '%' without two hex digits behind it is kept as it stands.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Applied to the decoded host, so an escaped separator such as "%2F" is refused like a plain one.
// Refusing '%' itself catches broken and doubly encoded escapes.
bool forbidden_in_domain(unsigned char c) {
    static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
    return c <= 0x1F || c == 0x7F || kForbidden.find(static_cast<char>(c)) != kForbidden.npos;
}

// One part of an IPv4 address in decimal, octal (leading 0) or hexadecimal (0x).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // An empty part, as in "1..2", is no number. A bare "0x" is different: its digits are empty
    // after the prefix is removed, and it counts as 0.
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char c : part) {
        // Digits outside the radix end the parse, so "08" is refused as octal instead of being
        // read as decimal 8.
        const int digit = radix == 16 ? (is_hex(c) ? hex_value(c) : -1) : (is_digit(c) ? c - '0' : -1);
        if (digit < 0 || digit >= radix) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // Capping the value keeps a long run of digits from wrapping round 64 bits into a small
        // number. The loop goes on, so a bad character further along is still found.
        if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way
    }
    return value;
}

// Gives at least one part, even for an empty host, and keeps empty parts between dots. The parts
// are views into `host` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (;;) {
        const auto dot = host.find('.', from);
        parts.push_back(host.substr(from, dot == host.npos ? host.npos : dot - from));
        if (dot == host.npos) return parts;
        from = dot + 1;
    }
}

// A host whose last label is a number must be a whole IPv4 address.
bool numeric_host_ok(std::string_view host) {
    auto parts = split_dots(host);
    // One trailing dot is allowed, so "1.2.3.4." has four parts. The size test keeps the list from
    // becoming empty before back() is read.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    const std::string_view last = parts.back();
    const bool digits_only = !last.empty() && last.find_first_not_of("0123456789") == last.npos;
    const bool hex_form = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
                          last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == last.npos;
    if (!digits_only && !hex_form) return true;
    // Must come before the loop: with more than four parts, 5 - parts.size() below would be zero
    // or wrap round.
    if (parts.size() > 4) return false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto value = ipv4_number(parts[i]);
        if (!value) return false;
        const std::uint64_t limit = i + 1 < parts.size() ? 255 : (1ull << (8 * (5 - parts.size()))) - 1;
        if (*value > limit) return false;
    }
    return true;
}

bool host_ok(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        // inet_pton needs a terminated string, which a view into the link is not.
        const std::string inside(host.substr(1, host.size() - 2));
        in6_addr address{};
        return ::inet_pton(AF_INET6, inside.c_str(), &address) == 1;
    }
    // Decoding comes before the checks below, so an escaped digit or dot is judged as the
    // character it stands for.
    const std::string decoded = percent_decode(host);
    std::string ascii;
    bool plain_ascii = true;
    for (const char c : decoded) plain_ascii = plain_ascii && static_cast<unsigned char>(c) < 0x80;
    if (plain_ascii) {
        ascii = lower(decoded);
    } else {
        const QString unicode = QString::fromUtf8(decoded.data(), static_cast<qsizetype>(decoded.size()));
        // fromUtf8 puts this character where bytes are not valid UTF-8, so a host with broken
        // encoding is refused here.
        if (unicode.contains(QChar::ReplacementCharacter)) return false;
        ascii = QUrl::toAce(unicode).toStdString();
    }
    // A nonempty host never decodes to nothing, so an empty string here means toAce could not
    // convert the name.
    if (ascii.empty()) return false;
    for (const char c : ascii)
        if (forbidden_in_domain(static_cast<unsigned char>(c))) return false;
    return numeric_host_ok(ascii);
}

// An empty port passes, as in "host:" or when there is no colon. Testing the limit after each
// digit also keeps the 32-bit value from overflowing on long input.
bool port_ok(std::string_view port) {
    std::uint32_t value = 0;
    for (const char c : port) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return false;
    }
    return true;
}

// The part after "http:" or "https:".
bool http_link_ok(std::string_view rest) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    // The backslash ends the authority just as the slash does; without it, text behind a backslash
    // would be taken for part of the host.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    std::string_view host_port = authority;
    // The last '@' divides, so in "a@b@host" the credentials are "a@b" and the host is "host".
    if (const auto at = authority.rfind('@'); at != authority.npos) {
        // Any user name or password is refused: such links are a known way to disguise a host.
        const std::string_view credentials = authority.substr(0, at);
        if (!credentials.empty() && credentials != ":") return false;
        host_port = authority.substr(at + 1);
    }
    std::string_view host = host_port;
    std::string_view port;
    // Brackets are handled first because an IPv6 address has colons of its own. The host keeps its
    // brackets, by which host_ok recognises it.
    if (!host_port.empty() && host_port.front() == '[') {
        const auto close = host_port.find(']');
        if (close == host_port.npos) return false;
        host = host_port.substr(0, close + 1);
        const std::string_view after = host_port.substr(close + 1);
        if (!after.empty() && after.front() != ':') return false;
        if (!after.empty()) port = after.substr(1);
    } else if (const auto colon = host_port.find(':'); colon != host_port.npos) {
        // Splits at the first colon; a second one falls into the port, where port_ok refuses it.
        host = host_port.substr(0, colon);
        port = host_port.substr(colon + 1);
    }
    return host_ok(host) && port_ok(port);
}

bool mailto_link_ok(std::string_view rest) {
    // After "//" the authority is skipped and only what follows counts: "//x@y" leaves nothing and
    // is refused, "//h/a@b" leaves "/a@b" and passes.
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto end = rest.find_first_of("/?#");
        rest = end == rest.npos ? std::string_view() : rest.substr(end);
    }
    // The '@' must stand before any query or fragment, so "?to=a@b" alone is refused.
    const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    return path.find('@') != path.npos;
}

}  // namespace

// Trims the text, refuses control characters, then splits at the first colon and hands the rest to
// the check for its scheme. Text without a scheme, such as a relative path, is refused.
bool is_safe_link(std::string_view text) {
    const QString trimmed = trimmed_text(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    if (trimmed.isEmpty()) return false;
    // Browsers drop tabs and line breaks inside an address, so one could split a scheme or host
    // unseen by the checks below. The whole link is refused instead.
    for (const QChar c : trimmed)
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F)) return false;
    const std::string link = trimmed.toStdString();
    const auto colon = link.find(':');
    if (colon == std::string::npos || colon == 0 || !is_alpha(link[0])) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = link[i];
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    const std::string scheme = lower(std::string_view(link).substr(0, colon));
    // A view into `link`, which therefore has to stay alive and unchanged until the scheme's check
    // returns.
    const std::string_view rest = std::string_view(link).substr(colon + 1);
    if (scheme == "mailto") return mailto_link_ok(rest);
    if (scheme == "http" || scheme == "https") return http_link_ok(rest);
    return false;
}

}  // namespace quoralin::backend
