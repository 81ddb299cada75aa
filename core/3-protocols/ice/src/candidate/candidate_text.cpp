// The candidate attribute text: written with single spaces, read with runs of Unicode white space
// between tokens.
#include <quoralin/ice/candidate/candidate.hpp>

#include <limits>
#include <vector>

namespace quoralin::ice::candidate {

namespace {

using agent::ErrorKind;

// The zero-width space U+200B lies just past the range below and is not a separator. Neither is
// 0xFFFD, which next_code_point returns for malformed bytes, so such bytes stay inside their
// token.
bool is_white_space(std::uint32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: return true;
        default: return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Decodes one UTF-8 sequence at i; a malformed byte counts as a one-byte non-space character.
std::uint32_t next_code_point(std::string_view s, std::size_t i, std::size_t& len) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a stray continuation byte or a
    // lead byte of 0xF8 and above.
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        len = 1;
        return 0xFFFD;
    }
    // Keeps the lead byte's payload bits, and the loop appends six bits per continuation byte. C2
    // A0 gives 0x02, then (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the byte that broke the sequence is decoded
            // afresh and can still separate tokens if it is a space.
            len = 1;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    len = n;
    return cp;
}

// Returns views into s, so the caller's text must outlive them. While start is npos the scan is
// between tokens, which is why leading, trailing and repeated spaces produce no empty tokens.
std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        std::size_t len = 1;
        const std::uint32_t cp = next_code_point(s, i, len);
        if (is_white_space(cp)) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    // A token that runs to the end of the text has no space after it to close it, so it is added
    // here.
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

// Unsigned decimal of the given width: an optional "+", then digits only.
template <typename T>
agent::Result<T> parse_unsigned(std::string_view text) {
    if (text.empty()) return agent::fail(agent::Error::parse_int(agent::ParseIntKind::Empty));
    if (text.front() == '+') text.remove_prefix(1);
    // A lone "+" is reported as an invalid digit, while text that was empty from the start is
    // reported as Empty.
    if (text.empty()) return agent::fail(agent::Error::parse_int(agent::ParseIntKind::InvalidDigit));
    std::uint64_t v = 0;
    // Overflow is remembered instead of returned at once, so a bad character later in the text
    // takes precedence: for 16 bits "70000" gives PosOverflow but "70000x" gives InvalidDigit.
    // Accumulation stops at the first excess, which keeps v itself from wrapping for the 16- and
    // 32-bit types used here.
    bool overflow = false;
    for (char c : text) {
        if (c < '0' || c > '9') return agent::fail(agent::Error::parse_int(agent::ParseIntKind::InvalidDigit));
        if (!overflow) {
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
            if (v > std::numeric_limits<T>::max()) overflow = true;
        }
    }
    if (overflow) return agent::fail(agent::Error::parse_int(agent::ParseIntKind::PosOverflow));
    return static_cast<T>(v);
}

}  // namespace

// Writes the tokens in the positions unmarshal_candidate reads by index: foundation, component,
// network, priority, address, port, "typ" and the type at index 7. The optional parts follow from
// index 8.
std::string marshal_candidate(const CandidateBase& c) {
    std::string out = c.foundation() + " " + std::to_string(c.component()) + " " + network_short(c.network_type()) + " " +
                      std::to_string(c.priority()) + " " + c.address() + " " + std::to_string(c.port()) + " typ " +
                      ice::to_string(c.candidate_type());
    if (c.tcp_type() != TcpType::Unspecified) out += std::string(" tcptype ") + ice::to_string(c.tcp_type());
    if (const auto& r = c.related_address()) out += " raddr " + r->address + " rport " + std::to_string(r->port);
    return out;
}

agent::Result<CandidateBase> unmarshal_candidate(std::string_view text) {
    const auto t = split_white_space(text);
    // Eight tokens are the mandatory part, and this check is what makes the fixed indexes 0 to 7
    // below valid. The error text carries the number of tokens found.
    if (t.size() < 8)
        return agent::fail(agent::Error::other(std::string(agent::error_name(ErrorKind::ErrAttributeTooShortIceCandidate)) +
                                               " (" + std::to_string(t.size()) + ")"));
    const std::string foundation(t[0]);
    auto component = parse_unsigned<std::uint16_t>(t[1]);
    if (!component) return agent::fail(component.error());
    const std::string network(t[2]);
    auto priority = parse_unsigned<std::uint32_t>(t[3]);
    if (!priority) return agent::fail(priority.error());
    const std::string address(t[4]);
    auto port = parse_unsigned<std::uint16_t>(t[5]);
    if (!port) return agent::fail(port.error());

    std::string rel_addr;
    std::uint16_t rel_port = 0;
    TcpType tcp_type = TcpType::Unspecified;
    // The keyword at index 8 decides how the rest is read. Another keyword there is ignored,
    // leaving the related address empty, its port 0 and the TCP type Unspecified.
    if (t.size() > 8) {
        if (t[8] == "raddr") {
            // The related address takes four tokens, "raddr", address, "rport" and port, at
            // indexes 8 to 11, so at least twelve are needed before t[11] may be read.
            if (t.size() < 12)
                return agent::fail(agent::Error::other(std::string(agent::error_name(ErrorKind::ErrParseRelatedAddr)) +
                                                       ": incorrect length"));
            rel_addr = std::string(t[9]);
            auto rp = parse_unsigned<std::uint16_t>(t[11]);
            if (!rp) return agent::fail(rp.error());
            rel_port = *rp;
        } else if (t[8] == "tcptype") {
            if (t.size() < 10)
                return agent::fail(
                    agent::Error::other(std::string(agent::error_name(ErrorKind::ErrParseType)) + ": incorrect length"));
            tcp_type = tcp_type_from_text(t[9]);
        }
    }

    // The foundation and priority from the text go into the config with the other fields. Just one
    // of the branches below runs, so base is moved from at most once.
    CandidateConfig base{"", network, address, *port, *component, *priority, foundation, nullptr};
    // A view into the caller's text, not into base, so it stays valid after base has been moved.
    const std::string_view type = t[7];
    // Host candidates take the TCP type; the other three kinds take the related address and port
    // instead.
    if (type == "host") return new_candidate_host(HostCandidateConfig{std::move(base), tcp_type});
    if (type == "srflx")
        return new_candidate_server_reflexive(ServerReflexiveCandidateConfig{std::move(base), rel_addr, rel_port});
    if (type == "prflx")
        return new_candidate_peer_reflexive(PeerReflexiveCandidateConfig{std::move(base), rel_addr, rel_port});
    if (type == "relay") return new_candidate_relay(RelayCandidateConfig{std::move(base), rel_addr, rel_port, nullptr});
    return agent::fail(agent::Error::other(std::string(agent::error_name(ErrorKind::ErrUnknownCandidateType)) + " (" +
                                           std::string(type) + ")"));
}

// Has three outcomes: an error for bad text, an empty optional for empty text or a bare
// "candidate:", and otherwise the parsed candidate. Callers must test the optional as well as the
// result.
agent::Result<std::optional<CandidateBase>> unmarshal_trickled(std::string_view text) {
    constexpr std::string_view prefix = "candidate:";
    // The prefix is optional. substr clamps to the text's length, so text shorter than the prefix
    // compares unequal and is left whole.
    if (text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
    if (text.empty()) return std::optional<CandidateBase>{};
    auto c = unmarshal_candidate(text);
    if (!c) return agent::fail(c.error());
    return std::optional<CandidateBase>(std::move(*c));
}

std::string marshal_trickled(const CandidateBase& c) { return "candidate:" + marshal_candidate(c); }

}  // namespace quoralin::ice::candidate
