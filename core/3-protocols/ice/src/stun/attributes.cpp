/*
 * Converts values to and from the bytes of STUN attributes, with multi-byte numbers in big-endian
 * order. Adders build the value and hand it to Message::add. Getters look the attribute up by
 * type, report AttributeNotFound if it is absent, and check its size before decoding. The XOR
 * address pair also depends on the message's transaction id, which must be the same for writing
 * and reading.
 */
#include <quoralin/ice/stun/attributes.hpp>

#include <cstring>

namespace quoralin::ice::stun {

namespace {

// The lead byte gives the number of continuation bytes n and the first bits of the code point. For
// C3 A9, n is 1 and cp starts at 3, then becomes (3 << 6) | 0x29 = 0xE9. Empty text is valid.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            // The sequence is cut off by the end of the text.
            if (i + k >= s.size()) return false;
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses code points written longer than needed, surrogates, and values past the Unicode
        // range. C0 AF, for example, decodes to 0x2F, which belongs in a single byte.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// Limits are in bytes, not characters. Types without a limit of their own get the largest value a
// 16-bit length can hold.
std::size_t text_limit(std::uint16_t type) {
    switch (type) {
        case attr::Username: return 513;
        case attr::Realm:
        case attr::Nonce: return 763;
        case attr::Software: return 763;
        default: return 0xFFFF;
    }
}

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

}  // namespace

Result<void> add_text(Message& m, std::uint16_t type, std::string_view text) {
    if (text.size() > text_limit(type)) return tl::unexpected(make_error(ErrorCode::AttributeTooLong));
    return m.add(type, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Result<std::string> get_text(const Message& m, std::uint16_t type) {
    auto v = m.get(type);
    if (!v) return tl::unexpected(make_error(ErrorCode::AttributeNotFound));
    if (v->size() > text_limit(type)) return tl::unexpected(make_error(ErrorCode::AttributeTooLong));
    // Copies the bytes, so the result does not depend on the message staying alive.
    std::string out(reinterpret_cast<const char*>(v->data()), v->size());
    if (!valid_utf8(out)) return tl::unexpected(make_error(ErrorCode::InvalidText));
    return out;
}

// Layout: a zero byte, the family, the port, then 4 or 16 address bytes. Set the transaction id
// before calling this; if it changes afterwards, an IPv6 address will decode wrongly.
Result<void> add_xor_address(Message& m, std::uint16_t type, const net::SocketAddr& a) {
    std::array<std::uint8_t, 20> v{};
    // The port is masked with the upper half of the cookie: 3478 is 0x0D96, and 0x0D96 ^ 0x2112
    // gives 0x2C84.
    const std::uint16_t xport = static_cast<std::uint16_t>(a.port ^ (kMagicCookie >> 16));
    v[1] = a.ip.is_v4() ? 0x01 : 0x02;
    put16(v.data() + 2, xport);
    std::array<std::uint8_t, 16> mask{};
    mask[0] = 0x21;
    mask[1] = 0x12;
    mask[2] = 0xA4;
    mask[3] = 0x42;
    // The mask is the cookie followed by the 12-byte transaction id. An IPv4 address uses just the
    // cookie part.
    std::memcpy(mask.data() + 4, m.transaction_id().data(), 12);
    const std::size_t n = a.ip.is_v4() ? 4 : 16;
    for (std::size_t i = 0; i < n; ++i) v[4 + i] = a.ip.bytes()[i] ^ mask[i];
    return m.add(type, std::span<const std::uint8_t>(v.data(), 4 + n));
}

Result<net::SocketAddr> get_xor_address(const Message& m, std::uint16_t type) {
    auto v = m.get(type);
    if (!v) return tl::unexpected(make_error(ErrorCode::AttributeNotFound));
    // The family and port sit in the first 4 bytes, so these must exist before they are read.
    if (v->size() < 4) return tl::unexpected(make_error(ErrorCode::BadAttributeSize));
    const std::uint8_t family = (*v)[1];
    // Zero stands for an unknown family and is refused on the next line.
    const std::size_t n = family == 0x01 ? 4 : family == 0x02 ? 16 : 0;
    if (n == 0) return tl::unexpected(make_error(ErrorCode::BadAddressFamily));
    // The length must match the family exactly: 8 bytes for IPv4, 20 for IPv6.
    if (v->size() != 4 + n) return tl::unexpected(make_error(ErrorCode::BadAttributeSize));
    const std::uint16_t port = static_cast<std::uint16_t>((((*v)[2] << 8) | (*v)[3]) ^ (kMagicCookie >> 16));
    std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
    std::memcpy(mask.data() + 4, m.transaction_id().data(), 12);
    std::array<std::uint8_t, 16> ip{};
    // XOR undoes itself, so applying the same mask again restores the address.
    for (std::size_t i = 0; i < n; ++i) ip[i] = (*v)[4 + i] ^ mask[i];
    if (n == 4) return net::SocketAddr(net::IpAddr::v4({ip[0], ip[1], ip[2], ip[3]}), port);
    return net::SocketAddr(net::IpAddr::v6(ip), port);
}

// Same layout as the XOR form but unmasked, so the transaction id plays no part.
Result<void> add_mapped_address(Message& m, const net::SocketAddr& a) {
    std::array<std::uint8_t, 20> v{};
    v[1] = a.ip.is_v4() ? 0x01 : 0x02;
    put16(v.data() + 2, a.port);
    const std::size_t n = a.ip.is_v4() ? 4 : 16;
    std::memcpy(v.data() + 4, a.ip.bytes().data(), n);
    return m.add(attr::MappedAddress, std::span<const std::uint8_t>(v.data(), 4 + n));
}

Result<net::SocketAddr> get_mapped_address(const Message& m) {
    auto v = m.get(attr::MappedAddress);
    if (!v) return tl::unexpected(make_error(ErrorCode::AttributeNotFound));
    if (v->size() < 4) return tl::unexpected(make_error(ErrorCode::BadAttributeSize));
    const std::uint8_t family = (*v)[1];
    const std::size_t n = family == 0x01 ? 4 : family == 0x02 ? 16 : 0;
    if (n == 0) return tl::unexpected(make_error(ErrorCode::BadAddressFamily));
    // Also guards the copy below, which reads n bytes after the 4-byte header.
    if (v->size() != 4 + n) return tl::unexpected(make_error(ErrorCode::BadAttributeSize));
    const std::uint16_t port = static_cast<std::uint16_t>(((*v)[2] << 8) | (*v)[3]);
    std::array<std::uint8_t, 16> ip{};
    std::memcpy(ip.data(), v->data() + 4, n);
    if (n == 4) return net::SocketAddr(net::IpAddr::v4({ip[0], ip[1], ip[2], ip[3]}), port);
    return net::SocketAddr(net::IpAddr::v6(ip), port);
}

Result<void> add_u32(Message& m, std::uint16_t type, std::uint32_t x) {
    const std::array<std::uint8_t, 4> v{static_cast<std::uint8_t>(x >> 24), static_cast<std::uint8_t>(x >> 16),
                                        static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x)};
    return m.add(type, v);
}

Result<std::uint32_t> get_u32(const Message& m, std::uint16_t type) {
    auto v = m.get(type);
    if (!v) return tl::unexpected(make_error(ErrorCode::AttributeNotFound));
    if (v->size() != 4) return tl::unexpected(make_error(ErrorCode::BadAttributeSize));
    // The bytes are widened to 32 bits unsigned before shifting; as plain int, a top byte of 0x80
    // or more would reach the sign bit.
    return (std::uint32_t{(*v)[0]} << 24) | (std::uint32_t{(*v)[1]} << 16) | (std::uint32_t{(*v)[2]} << 8) | (*v)[3];
}

Result<void> add_u64(Message& m, std::uint16_t type, std::uint64_t x) {
    std::array<std::uint8_t, 8> v{};
    // The shift runs from 56 down to 0, so the highest byte comes first.
    for (int i = 0; i < 8; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(x >> (56 - 8 * i));
    return m.add(type, v);
}

Result<std::uint64_t> get_u64(const Message& m, std::uint16_t type) {
    auto v = m.get(type);
    if (!v) return tl::unexpected(make_error(ErrorCode::AttributeNotFound));
    if (v->size() != 8) return tl::unexpected(make_error(ErrorCode::BadAttributeSize));
    std::uint64_t x = 0;
    // Each step moves the bytes read so far up by 8 bits: 01 then 02 gives 0x0102.
    for (std::uint8_t b : *v) x = (x << 8) | b;
    return x;
}

Result<void> add_requested_transport(Message& m, std::uint8_t protocol) {
    // The protocol number, such as 17 for UDP, fills the first byte; the other three stay zero.
    const std::array<std::uint8_t, 4> v{protocol, 0, 0, 0};
    return m.add(attr::RequestedTransport, v);
}

Result<std::uint8_t> get_requested_transport(const Message& m) {
    auto v = m.get(attr::RequestedTransport);
    if (!v) return tl::unexpected(make_error(ErrorCode::AttributeNotFound));
    if (v->size() != 4) return tl::unexpected(make_error(ErrorCode::BadAttributeSize));
    // The three bytes after the protocol are not checked.
    return (*v)[0];
}

Result<void> add_channel_number(Message& m, std::uint16_t channel) {
    // Channel 0x4001 is written as 40 01 00 00.
    const std::array<std::uint8_t, 4> v{static_cast<std::uint8_t>(channel >> 8), static_cast<std::uint8_t>(channel), 0, 0};
    return m.add(attr::ChannelNumber, v);
}

Result<std::uint16_t> get_channel_number(const Message& m) {
    auto v = m.get(attr::ChannelNumber);
    if (!v) return tl::unexpected(make_error(ErrorCode::AttributeNotFound));
    if (v->size() != 4) return tl::unexpected(make_error(ErrorCode::BadAttributeSize));
    return static_cast<std::uint16_t>(((*v)[0] << 8) | (*v)[1]);
}

Result<void> add_error_code(Message& m, const ErrorCodeValue& e) {
    // The class digit must lie between 3 and 6, the same range that get_error_code accepts.
    if (e.code < 300 || e.code > 699) return tl::unexpected(make_error(ErrorCode::BadAttributeSize));
    if (e.reason.size() > 763) return tl::unexpected(make_error(ErrorCode::AttributeTooLong));
    std::vector<std::uint8_t> v(4 + e.reason.size(), 0);
    // Code 487 is stored as 4 and 87, after two zero bytes.
    v[2] = static_cast<std::uint8_t>(e.code / 100);
    v[3] = static_cast<std::uint8_t>(e.code % 100);
    std::memcpy(v.data() + 4, e.reason.data(), e.reason.size());
    return m.add(attr::ErrorCode, v);
}

Result<ErrorCodeValue> get_error_code(const Message& m) {
    auto v = m.get(attr::ErrorCode);
    if (!v) return tl::unexpected(make_error(ErrorCode::AttributeNotFound));
    if (v->size() < 4) return tl::unexpected(make_error(ErrorCode::BadAttributeSize));
    // Just the low three bits hold the class, so the higher bits of this byte are ignored.
    const int cls = (*v)[2] & 0x07;
    const int num = (*v)[3];
    // A number above 99 would run into the next class: class 4 with 100 would read as 500.
    if (cls < 3 || cls > 6 || num > 99) return tl::unexpected(make_error(ErrorCode::BadAttributeSize));
    // A value of exactly 4 bytes gives an empty reason, which is accepted.
    std::string reason(reinterpret_cast<const char*>(v->data() + 4), v->size() - 4);
    if (!valid_utf8(reason)) return tl::unexpected(make_error(ErrorCode::InvalidText));
    return ErrorCodeValue{cls * 100 + num, std::move(reason)};
}

}  // namespace quoralin::ice::stun
