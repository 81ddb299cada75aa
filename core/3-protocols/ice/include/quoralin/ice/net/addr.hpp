#pragma once
// IP and socket addresses with their standard text forms (dotted quad, RFC 5952 for IPv6).
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quoralin::ice::net {

class IpAddr {
public:
    IpAddr() = default;  // 0.0.0.0
    static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    static IpAddr v4(std::array<std::uint8_t, 4> bytes);
    static IpAddr v6(const std::array<std::uint8_t, 16>& bytes);
    static IpAddr unspecified(bool v6);
    // A plain literal: dotted-decimal IPv4 or IPv6 text; no brackets, zone, port or spaces.
    static std::optional<IpAddr> parse(std::string_view text);

    bool is_v4() const { return !v6_; }
    bool is_v6() const { return v6_; }
    bool is_loopback() const;     // 127.0.0.0/8 and ::1
    bool is_unspecified() const;  // 0.0.0.0 and ::
    // IPv4: the four bytes; IPv6: the sixteen.
    const std::array<std::uint8_t, 16>& bytes() const { return b_; }
    std::array<std::uint8_t, 4> v4_bytes() const { return {b_[0], b_[1], b_[2], b_[3]}; }
    std::string to_string() const;

    friend bool operator==(const IpAddr&, const IpAddr&) = default;
    friend auto operator<=>(const IpAddr&, const IpAddr&) = default;

private:
    bool v6_ = false;
    std::array<std::uint8_t, 16> b_{};
};

struct SocketAddr {
    IpAddr ip;
    std::uint16_t port = 0;
    std::uint32_t flowinfo = 0;  // IPv6 only
    std::uint32_t scope_id = 0;  // IPv6 only

    SocketAddr() = default;
    SocketAddr(IpAddr i, std::uint16_t p) : ip(i), port(p) {}
    // "1.2.3.4:5" or "[::1]:5".
    static std::optional<SocketAddr> parse(std::string_view text);
    std::string to_string() const;

    // Exact equality: family, address, port, flow information and scope.
    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
    friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

}  // namespace quoralin::ice::net
