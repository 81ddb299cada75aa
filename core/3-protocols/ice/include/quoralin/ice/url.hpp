#pragma once
// ICE server URLs (RFC 7064 stun/stuns, RFC 7065 turn/turns).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <quoralin/ice/agent/error.hpp>

namespace quoralin::ice::url {

enum class SchemeType : std::uint8_t { Stun = 0, Stuns = 1, Turn = 2, Turns = 3, Unknown = 4 };
enum class ProtoType : std::uint8_t { Udp = 0, Tcp = 1, Unknown = 2 };

const char* to_string(SchemeType s);
const char* to_string(ProtoType p);
// Exactly "udp" or "tcp"; anything else is Unknown.
ProtoType proto_from_text(std::string_view text);

struct Url {
    SchemeType scheme = SchemeType::Unknown;
    std::string host;  // without the brackets of an IPv6 literal
    std::uint16_t port = 0;
    std::string username;  // TURN only, set by the caller after parsing
    std::string password;
    ProtoType proto = ProtoType::Unknown;

    static agent::Result<Url> parse_url(std::string_view raw);
    bool is_turn() const { return scheme == SchemeType::Turn || scheme == SchemeType::Turns; }
    friend bool operator==(const Url&, const Url&) = default;
};

// One ICE server entry of a call's configuration: its URL texts in order, with the user name and
// credential that TURN URLs take. A text beginning with "stun" loses its query first; a TURN URL
// needs both the user name (ErrUsernameEmpty) and the credential (ErrPasswordEmpty).
agent::Result<std::vector<Url>> parse_ice_server(const std::vector<std::string>& urls, const std::string& username,
                                                 const std::string& credential);

}  // namespace quoralin::ice::url
