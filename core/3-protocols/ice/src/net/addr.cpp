/*
 * Holds IPv4 and IPv6 addresses in one type, a byte array in network order with a family flag, and
 * converts them to and from text. IPv4 uses the first four bytes of the array. Socket addresses
 * build on this by adding a port, with brackets around IPv6 so that its colons cannot be confused
 * with the one before the port.
 */
#include <quoralin/ice/net/addr.hpp>

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace quoralin::ice::net {

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return v4({a, b, c, d}); }

IpAddr IpAddr::v4(std::array<std::uint8_t, 4> bytes) {
    IpAddr out;
    std::memcpy(out.b_.data(), bytes.data(), 4);
    return out;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& bytes) {
    IpAddr out;
    out.v6_ = true;
    out.b_ = bytes;
    return out;
}

IpAddr IpAddr::unspecified(bool v6) {
    IpAddr out;
    out.v6_ = v6;
    return out;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    // inet_pton needs a terminated string, which a view does not promise; the length limit above
    // keeps this copy small.
    const std::string s(text);
    std::array<std::uint8_t, 16> buf{};
    if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) return v4({buf[0], buf[1], buf[2], buf[3]});
    if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return v6(buf);
    return std::nullopt;
}

bool IpAddr::is_loopback() const {
    // For IPv4 the whole range that begins with 127 counts, for IPv6 only the address of fifteen
    // zero bytes and a final 1.
    if (!v6_) return b_[0] == 127;
    for (std::size_t i = 0; i < 15; ++i)
        if (b_[i] != 0) return false;
    return b_[15] == 1;
}

bool IpAddr::is_unspecified() const {
    const std::size_t n = v6_ ? 16 : 4;
    for (std::size_t i = 0; i < n; ++i)
        if (b_[i] != 0) return false;
    return true;
}

std::string IpAddr::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6_ ? AF_INET6 : AF_INET, b_.data(), buf, sizeof buf);
    return buf;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    std::string_view host, port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // The bounds test comes before the index, so text that ends at "]" is refused without
        // reading past it.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // A colon left in the host means IPv6 without brackets, where the last group could not be
        // told from a port.
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    auto ip = IpAddr::parse(host);
    if (!ip || port.empty()) return std::nullopt;
    if (text.front() == '[' && !ip->is_v6()) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole port must be used up: "80x" stops at the x and is refused, and 65536 parses but is
    // out of range.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
    return SocketAddr(*ip, static_cast<std::uint16_t>(value));
}

std::string SocketAddr::to_string() const {
    if (ip.is_v6()) return "[" + ip.to_string() + "]:" + std::to_string(port);
    return ip.to_string() + ":" + std::to_string(port);
}

}  // namespace quoralin::ice::net
