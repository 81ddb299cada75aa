/*
 * Gives typed access to the type-length-value attributes that a Message stores. The generic
 * helpers take the attribute type as an argument, and thin inline functions fix it to one
 * constant. Writers append, so the order of calls is the order on the wire, and the HMAC or CRC
 * added by the Message covers just what was appended before it. Add ordinary attributes first,
 * then MESSAGE-INTEGRITY, then FINGERPRINT. Readers leave the message unchanged and report failure
 * through Result.
 */
#pragma once
// Attribute types and typed readers and writers over stun::Message. Relay (TURN) attributes are
// added here in the same form: a type constant, a writer that appends, a reader that parses.
#include <cstdint>
#include <string>
#include <string_view>

#include <quoralin/ice/net/addr.hpp>
#include <quoralin/ice/stun/message.hpp>

namespace quoralin::ice::stun {

namespace attr {
constexpr std::uint16_t MappedAddress = 0x0001;
constexpr std::uint16_t Username = 0x0006;
constexpr std::uint16_t MessageIntegrity = 0x0008;
constexpr std::uint16_t ErrorCode = 0x0009;
constexpr std::uint16_t UnknownAttributes = 0x000A;
constexpr std::uint16_t ChannelNumber = 0x000C;
constexpr std::uint16_t Lifetime = 0x000D;
constexpr std::uint16_t XorPeerAddress = 0x0012;
constexpr std::uint16_t Data = 0x0013;
constexpr std::uint16_t Realm = 0x0014;
constexpr std::uint16_t Nonce = 0x0015;
constexpr std::uint16_t XorRelayedAddress = 0x0016;
constexpr std::uint16_t RequestedTransport = 0x0019;
constexpr std::uint16_t MessageIntegritySha256 = 0x001C;
constexpr std::uint16_t XorMappedAddress = 0x0020;
constexpr std::uint16_t Priority = 0x0024;
constexpr std::uint16_t UseCandidate = 0x0025;
// In STUN, types from 0x8000 up are optional to understand: a receiver that does not know one
// skips it, while an unknown lower type in a request gets an error answer.
constexpr std::uint16_t Software = 0x8022;
constexpr std::uint16_t AlternateServer = 0x8023;
constexpr std::uint16_t Fingerprint = 0x8028;
constexpr std::uint16_t IceControlled = 0x8029;
constexpr std::uint16_t IceControlling = 0x802A;
}  // namespace attr

// Text attributes: USERNAME (at most 513 bytes), REALM, NONCE, SOFTWARE (at most 763 bytes).
Result<void> add_text(Message& m, std::uint16_t type, std::string_view text);
// Returns an owned string, so the text stays valid after the message is gone.
Result<std::string> get_text(const Message& m, std::uint16_t type);
inline Result<void> add_username(Message& m, std::string_view u) { return add_text(m, attr::Username, u); }
inline Result<std::string> get_username(const Message& m) { return get_text(m, attr::Username); }

// XOR-MAPPED-ADDRESS and the other XOR-encoded addresses; MAPPED-ADDRESS in the clear.
Result<void> add_xor_address(Message& m, std::uint16_t type, const net::SocketAddr& addr);
// For IPv6 the XOR mask includes the transaction id as well as the magic cookie, so the id must be
// set before such an address is appended.
Result<net::SocketAddr> get_xor_address(const Message& m, std::uint16_t type);
inline Result<void> add_xor_mapped_address(Message& m, const net::SocketAddr& a) {
    return add_xor_address(m, attr::XorMappedAddress, a);
}
inline Result<net::SocketAddr> get_xor_mapped_address(const Message& m) {
    return get_xor_address(m, attr::XorMappedAddress);
}
Result<void> add_mapped_address(Message& m, const net::SocketAddr& addr);
Result<net::SocketAddr> get_mapped_address(const Message& m);

Result<void> add_u32(Message& m, std::uint16_t type, std::uint32_t v);
Result<std::uint32_t> get_u32(const Message& m, std::uint16_t type);
Result<void> add_u64(Message& m, std::uint16_t type, std::uint64_t v);
Result<std::uint64_t> get_u64(const Message& m, std::uint16_t type);

inline Result<void> add_priority(Message& m, std::uint32_t p) { return add_u32(m, attr::Priority, p); }
// The value is empty: presence alone is the signal, so test for it with Message::contains.
inline Result<void> add_use_candidate(Message& m) { return m.add(attr::UseCandidate, {}); }
inline Result<void> add_ice_controlling(Message& m, std::uint64_t tie) { return add_u64(m, attr::IceControlling, tie); }
inline Result<void> add_ice_controlled(Message& m, std::uint64_t tie) { return add_u64(m, attr::IceControlled, tie); }

// Relay attributes (RFC 8656).
constexpr std::uint8_t kProtoUdp = 17;
// REQUESTED-TRANSPORT: the protocol number and three reserved zero bytes.
Result<void> add_requested_transport(Message& m, std::uint8_t protocol);
Result<std::uint8_t> get_requested_transport(const Message& m);
// CHANNEL-NUMBER: the number and two reserved zero bytes.
Result<void> add_channel_number(Message& m, std::uint16_t channel);
Result<std::uint16_t> get_channel_number(const Message& m);
// In a Refresh request, 0 seconds asks the server to free the allocation.
inline Result<void> add_lifetime(Message& m, std::uint32_t seconds) { return add_u32(m, attr::Lifetime, seconds); }
inline Result<std::uint32_t> get_lifetime(const Message& m) { return get_u32(m, attr::Lifetime); }
inline Result<void> add_data(Message& m, std::span<const std::uint8_t> data) { return m.add(attr::Data, data); }
// The span does not own its bytes, so keep the message alive and unmodified while using it.
inline Result<std::span<const std::uint8_t>> get_data(const Message& m) {
    auto v = m.get(attr::Data);
    // Only a missing attribute is an error; a DATA attribute of length zero succeeds with an empty
    // span.
    if (!v) return tl::unexpected(make_error(ErrorCode::AttributeNotFound));
    return *v;
}

struct ErrorCodeValue {
    int code = 0;  // 300..699
    std::string reason;
};
Result<void> add_error_code(Message& m, const ErrorCodeValue& e);
Result<ErrorCodeValue> get_error_code(const Message& m);

}  // namespace quoralin::ice::stun
