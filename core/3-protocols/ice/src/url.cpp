// The text gets "//" after its scheme and goes to Boost.URL, which splits scheme, host, port and
// query; the ICE rules are applied to those parts.
#include <quoralin/ice/url.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cctype>
#include <utility>
#include <vector>

namespace quoralin::ice::url {

namespace {

// Yields 0 to 15, or -1 for a character that is not a hex digit; form_decode tests the sign before
// it trusts an escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded: "+" is a space, percent escapes are bytes.
std::string form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the byte 'A'. The index moves two further here and one
            // more in the loop header, so the digits are not read again.
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            // A malformed escape is kept as plain text instead of failing: "100%" and "%zz" come
            // out unchanged.
            out += s[i];
        }
    }
    return out;
}

// Keeps order and duplicates, so the caller can count parameters. Empty pieces are skipped:
// "a=1&&b=2" gives two pairs and "&" gives none.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    // start may equal the size, for an empty query or after a trailing "&"; substr accepts that
    // position and yields an empty piece. The last step sets start to size + 1 and ends the loop.
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view piece = query.substr(start, amp - start);
        if (!piece.empty()) {
            // The split comes before decoding, so an escaped "=" or "&" stays data. The first "="
            // counts: "a=b=c" gives "a" and "b=c".
            const auto eq = piece.find('=');
            if (eq == std::string_view::npos)
                out.emplace_back(form_decode(piece), "");
            else
                out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
        }
        start = amp + 1;
    }
    return out;
}

std::string trim(std::string s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

}  // namespace

const char* to_string(SchemeType s) {
    switch (s) {
        case SchemeType::Stun: return "stun";
        case SchemeType::Stuns: return "stuns";
        case SchemeType::Turn: return "turn";
        case SchemeType::Turns: return "turns";
        case SchemeType::Unknown: break;
    }
    return "unknown";
}

const char* to_string(ProtoType p) {
    switch (p) {
        case ProtoType::Udp: return "udp";
        case ProtoType::Tcp: return "tcp";
        case ProtoType::Unknown: break;
    }
    return "unknown";
}

// Matches exact lower case; "UDP" gives Unknown, which parse_url reports as ErrProtoType.
ProtoType proto_from_text(std::string_view text) {
    if (text == "udp") return ProtoType::Udp;
    if (text == "tcp") return ProtoType::Tcp;
    return ProtoType::Unknown;
}

// Checks syntax, host and port first, then the scheme with its query rules. An unknown scheme with
// a bad port, such as "http:host:99999", therefore fails with the port error.
agent::Result<Url> Url::parse_url(std::string_view raw) {
    using agent::ErrorKind;
    if (raw.find("//") != std::string_view::npos) return agent::fail(ErrorKind::ErrInvalidUrl);
    const auto colon = raw.find(':');
    if (colon == std::string_view::npos) return agent::fail(ErrorKind::ErrSchemeType);
    std::string text(raw.substr(0, colon));
    text += "://";
    text += raw.substr(colon + 1);

    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return agent::fail(agent::Error::parse_url(parsed.error().message()));
    const boost::urls::url_view u = *parsed;

    std::string scheme(u.scheme());
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    SchemeType st = SchemeType::Unknown;
    if (scheme == "stun") st = SchemeType::Stun;
    else if (scheme == "stuns") st = SchemeType::Stuns;
    else if (scheme == "turn") st = SchemeType::Turn;
    else if (scheme == "turns") st = SchemeType::Turns;

    if (!u.has_authority()) return agent::fail(ErrorKind::ErrHost);
    // After an authority the path is empty or starts with "/"; Boost.URL 1.81 lets "host:80a"
    // through as port 80 and path "a".
    if (!u.encoded_path().empty() && u.encoded_path().front() != '/')
        return agent::fail(agent::Error::parse_url(u.has_port() ? "invalid port number" : "invalid URL"));
    std::string host = u.host();
    // "host:" has a port marker but no digits and falls back to the scheme's default port.
    const bool explicit_port = u.has_port() && !u.port().empty();
    if (host.empty() && u.has_port()) return agent::fail(agent::Error::parse_url("empty host"));
    // host() returns decoded text, so an escaped space at an edge is removed here. The brackets of
    // an IPv6 literal go next: "[::1]" becomes "::1".
    host = trim(std::move(host));
    while (!host.empty() && host.front() == '[') host.erase(host.begin());
    while (!host.empty() && host.back() == ']') host.pop_back();

    // An unknown scheme also gets 3478 here, but the switch below refuses it before the value can
    // be returned.
    std::uint16_t port = (st == SchemeType::Stuns || st == SchemeType::Turns) ? 5349 : 3478;
    if (explicit_port) {
        const std::string p(u.port());
        // Five digits at most keep stoul far from overflow, so it cannot throw. "65536" passes
        // this test and fails the range test below; "000080" already fails here.
        if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
            return agent::fail(agent::Error::parse_url("invalid port number"));
        const unsigned long v = std::stoul(p);
        if (v > 65535) return agent::fail(agent::Error::parse_url("invalid port number"));
        port = static_cast<std::uint16_t>(v);
    }

    const auto pairs = u.has_query() ? form_pairs(u.encoded_query()) : std::vector<std::pair<std::string, std::string>>{};
    Url out;
    out.scheme = st;
    out.host = std::move(host);
    out.port = port;
    switch (st) {
        case SchemeType::Stun:
        case SchemeType::Stuns:
            // Pairs are counted, not the "?" itself, so "stun:host?" with nothing after it is
            // accepted.
            if (!pairs.empty()) return agent::fail(ErrorKind::ErrStunQuery);
            out.proto = st == SchemeType::Stun ? ProtoType::Udp : ProtoType::Tcp;
            break;
        case SchemeType::Turn:
        case SchemeType::Turns:
            // A repeated "transport" is refused even when both values agree.
            if (pairs.size() > 1) return agent::fail(ErrorKind::ErrInvalidQuery);
            if (pairs.size() == 1) {
                if (pairs[0].first != "transport") return agent::fail(ErrorKind::ErrInvalidQuery);
                out.proto = proto_from_text(pairs[0].second);
                if (out.proto == ProtoType::Unknown) return agent::fail(ErrorKind::ErrProtoType);
            } else {
                out.proto = st == SchemeType::Turn ? ProtoType::Udp : ProtoType::Tcp;
            }
            break;
        case SchemeType::Unknown: return agent::fail(ErrorKind::ErrSchemeType);
    }
    return out;
}

// The first failing URL fails the whole call, and no partial list is returned. Credentials are
// required of TURN entries alone, so a list of STUN servers works with both strings empty.
agent::Result<std::vector<Url>> parse_ice_server(const std::vector<std::string>& urls, const std::string& username,
                                                 const std::string& credential) {
    std::vector<Url> out;
    for (const auto& text : urls) {
        std::string_view raw = text;
        // Cuts the query off STUN URLs, which parse_url would otherwise refuse with ErrStunQuery.
        // Without a "?" find returns npos and substr keeps the whole text.
        if (raw.rfind("stun", 0) == 0) raw = raw.substr(0, raw.find('?'));
        auto u = Url::parse_url(raw);
        if (!u) return agent::fail(u.error());
        if (u->is_turn()) {
            if (username.empty()) return agent::fail(agent::ErrorKind::ErrUsernameEmpty);
            if (credential.empty()) return agent::fail(agent::ErrorKind::ErrPasswordEmpty);
            u->username = username;
            u->password = credential;
        }
        out.push_back(std::move(*u));
    }
    return out;
}

}  // namespace quoralin::ice::url
