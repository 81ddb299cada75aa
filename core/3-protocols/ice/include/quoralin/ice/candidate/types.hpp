#pragma once
// The one-byte kinds of a candidate and its related address.
#include <cstdint>
#include <string>
#include <string_view>

namespace quoralin::ice {

enum class CandidateType : std::uint8_t { Unspecified = 0, Host = 1, ServerReflexive = 2, PeerReflexive = 3, Relay = 4 };
enum class NetworkType : std::uint8_t { Unspecified = 0, Udp4 = 1, Udp6 = 2, Tcp4 = 3, Tcp6 = 4 };
enum class TcpType : std::uint8_t { Unspecified = 0, Active = 1, Passive = 2, SimultaneousOpen = 3 };

// "host", "srflx", "prflx", "relay"; "Unknown candidate type" for Unspecified.
const char* to_string(CandidateType t);
// "udp4" ... "tcp6", "unspecified".
const char* to_string(NetworkType t);
// "active", "passive", "so", "unspecified".
const char* to_string(TcpType t);
// A stored byte of 5 or more reads as Unspecified.
NetworkType network_type_from_byte(std::uint8_t b);
// "active", "passive" and "so" exactly; anything else is Unspecified.
TcpType tcp_type_from_text(std::string_view text);

inline bool is_tcp(NetworkType t) { return t == NetworkType::Tcp4 || t == NetworkType::Tcp6; }

struct RelatedAddress {
    std::string address;
    std::uint16_t port = 0;
    // " related {address}:{port}", the tail of a candidate's display text.
    std::string to_string() const;
    friend bool operator==(const RelatedAddress&, const RelatedAddress&) = default;
};

namespace candidate {
// "udp" for Udp4 and Udp6, "tcp" for Tcp4 and Tcp6, "Unspecified" otherwise.
const char* network_short(NetworkType t);
}  // namespace candidate

}  // namespace quoralin::ice
