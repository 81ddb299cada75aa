/*
 * Accepts a web origin only if it is already in its one canonical https form, and hashes it for
 * use in link records. Nothing is normalised: check_canonical_origin returns the input unchanged
 * or refuses it, so an origin has a single spelling and origin_hash a single result for it.
 */
#include "quoralin/device_trust/origin.hpp"

#include "quoralin/device_trust/labeled_hash.hpp"

namespace quoralin::device_trust {
namespace {

constexpr std::string_view kScheme = "https://";

bool is_label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool valid_host(std::string_view host) {
    if (host.empty() || host.front() == '.' || host.back() == '.') return false;
    std::size_t start = 0;
    // Walks the dot-separated labels. The last one has no dot after it, so end becomes host.size()
    // and start then passes it, which ends the loop. An empty label, as in "a..b", is refused.
    while (start <= host.size()) {
        std::size_t end = host.find('.', start);
        if (end == std::string_view::npos) end = host.size();
        std::string_view label = host.substr(start, end - start);
        if (label.empty() || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!is_label_char(c)) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

// Lenient by itself: "+80" and "080" both give 80. The limit is tested after each digit, so value
// cannot overflow 32 bits however long the text is.
std::optional<std::uint16_t> parse_decimal_u16(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 0xffff) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

TrustResult<std::string> check_canonical_origin(std::string_view origin) {
    const auto refuse = [] { return trust_fail(DeviceTrustError::NonCanonicalOrigin); };
    if (origin.size() > 255) return refuse();
    for (char c : origin)
        if (static_cast<unsigned char>(c) >= 0x80) return refuse();
    // The length test comes first so that back() is not called on an empty string.
    if (origin.size() < kScheme.size() || !origin.starts_with(kScheme) || origin.back() == '/') return refuse();
    for (char c : origin)
        if (c >= 'A' && c <= 'Z') return refuse();
    if (origin.size() <= kScheme.size()) return refuse();

    const std::string_view rest = origin.substr(kScheme.size());
    if (rest.find_first_of("/?#@\t\n\v\f\r ") != std::string_view::npos) return refuse();

    std::string_view host = rest;
    std::optional<std::string_view> port;
    if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        const std::string_view before = rest.substr(0, colon);
        // With more than one colon, the whole rest stays the host, and valid_host then refuses it
        // because a colon is not a label character. Bracketed IPv6 addresses are therefore not
        // accepted.
        if (before.find(':') == std::string_view::npos) {
            host = before;
            port = rest.substr(colon + 1);
            if (host.empty()) return refuse();
        }
    }
    if (!valid_host(host)) return refuse();
    if (port) {
        const auto number = parse_decimal_u16(*port);
        // Port 443 is the https default and must be left out. Printing the number and comparing it
        // with the text refuses the other spellings the parser allows: "8443" passes, "08443" and
        // "+8443" do not.
        if (!number || *number == 0 || *number == 443 || std::to_string(*number) != *port) return refuse();
    }
    return std::string(origin);
}

TrustResult<Hash32> origin_hash(std::string_view origin) {
    auto canonical = check_canonical_origin(origin);
    if (!canonical) return trust_fail(canonical.error());
    return labeled_hash(labels::kOrigin, {as_bytes(*canonical)});
}

}  // namespace quoralin::device_trust
