/*
 * Reads SDP text into a SessionDescription and writes one back as text. parse goes line by line:
 * attributes before the first m= line are session-wide, and later ones belong to the most recent
 * m= line. Once every line is read, each media section takes the session's transport values it
 * lacks and has its codecs sorted into the order of its formats. Unknown attributes are skipped,
 * while malformed or oversized values of the checked ones fail the whole parse.
 */
#include "quoralin/media/sdp.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>

namespace quoralin::media::sdp {
namespace {

// Accepts text only if all of it is a number that fits T. For a 16-bit T, "096" gives 96, while
// "", "96x", "-1" and "70000" give nullopt.
template <typename T>
std::optional<T> number(std::string_view text) {
    T value{};
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Runs of spaces count as one separator, so no part is empty. The parts are views into text and
// must not outlive it.
std::vector<std::string_view> split_spaces(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ') ++at;
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ') ++end;
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // std::tolower is undefined for negative values other than EOF, so a char goes through
    // unsigned char first.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view direction_text(Direction d) {
    switch (d) {
        case Direction::sendrecv: return "sendrecv";
        case Direction::sendonly: return "sendonly";
        case Direction::recvonly: return "recvonly";
        case Direction::inactive: return "inactive";
    }
    return "sendrecv";
}

// Transport attributes shared by every line when written at session level.
struct Transport {
    // An empty string means the session gave no such value; inherit copies it all the same, which
    // leaves the media section's field empty.
    std::string ice_ufrag, ice_pwd, fingerprint_algorithm, fingerprint;
    std::optional<Setup> setup;
};

// Far above any real credential or hash (RFC 8839 allows 256 characters), so that a line
// copied onto every media line stays small.
Status check_length(std::string_view name, std::string_view value) {
    if (value.size() > kMaxTransportValue) return fail(std::string(name) + " attribute is too long");
    return {};
}

// Needs exactly two parts. "SHA-256 AB:CD" stores "sha-256" and "AB:CD": the algorithm is lowered
// so that spellings compare equal, and the hash keeps its case.
Status read_fingerprint(std::string_view value, std::string& algorithm, std::string& fingerprint) {
    if (auto ok = check_length("fingerprint", value); !ok) return ok;
    auto parts = split_spaces(value);
    if (parts.size() != 2) return fail("malformed fingerprint attribute");
    algorithm = lower(parts[0]);
    fingerprint = std::string(parts[1]);
    return {};
}

// An empty value is accepted here, and inherit later treats it as not given.
Status read_credential(std::string_view name, std::string_view value, std::string& out) {
    if (auto ok = check_length(name, value); !ok) return ok;
    out = std::string(value);
    return {};
}

// The match is exact and case-sensitive; any other text ends the parse with an error.
Result<Setup> read_setup(std::string_view value) {
    if (value == "actpass") return Setup::actpass;
    if (value == "active") return Setup::active;
    if (value == "passive") return Setup::passive;
    return fail("unknown setup attribute \"" + std::string(value) + "\"");
}

// For "111 opus/48000/2" the first space ends the payload type, the first slash ends the name, and
// the second slash separates the rate from the channel count. Without a second slash,
// codec.channels keeps its default.
Status read_rtpmap(std::string_view value, MediaSection& m) {
    const auto space = value.find(' ');
    if (space == std::string_view::npos) return fail("malformed rtpmap attribute");
    // Read as a wide type so that the range check sees the real number before it is narrowed to
    // eight bits: 300 is refused rather than becoming 44.
    auto pt = number<unsigned>(value.substr(0, space));
    if (!pt || *pt > 127) return fail("malformed rtpmap payload type");
    Codec codec;
    codec.payload_type = static_cast<std::uint8_t>(*pt);
    std::string_view encoding = value.substr(space + 1);
    const auto slash = encoding.find('/');
    if (slash == std::string_view::npos) return fail("malformed rtpmap encoding");
    codec.name = std::string(encoding.substr(0, slash));
    std::string_view rest = encoding.substr(slash + 1);
    const auto slash2 = rest.find('/');
    // With no second slash, slash2 is npos and substr takes the whole rest as the clock rate.
    auto rate = number<std::uint32_t>(rest.substr(0, slash2));
    if (!rate) return fail("malformed rtpmap clock rate");
    codec.clock_rate = *rate;
    if (slash2 != std::string_view::npos) {
        auto channels = number<std::uint16_t>(rest.substr(slash2 + 1));
        if (!channels || *channels == 0) return fail("malformed rtpmap channel count");
        codec.channels = *channels;
    }
    // A later rtpmap for the same payload type replaces the earlier one.
    std::erase_if(m.codecs, [&](const Codec& c) { return c.payload_type == codec.payload_type; });
    m.codecs.push_back(std::move(codec));
    return {};
}

// Parameters attach to codecs already in the list, so an fmtp line takes effect only after its
// rtpmap line. A payload type that is not a number is ignored without an error.
void read_fmtp(std::string_view value, MediaSection& m) {
    const auto space = value.find(' ');
    auto pt = number<unsigned>(value.substr(0, space));
    if (!pt) return;
    for (auto& c : m.codecs)
        if (c.payload_type == *pt) c.fmtp = space == std::string_view::npos ? "" : std::string(value.substr(space + 1));
}

// Only lines for the first SSRC seen in the section are used. Among those a later cname replaces
// an earlier one, but msid fills only an empty field, so the section's own msid attribute wins
// whichever line comes first.
void read_ssrc(std::string_view value, MediaSection& m) {
    const auto space = value.find(' ');
    auto ssrc = number<std::uint32_t>(value.substr(0, space));
    if (!ssrc) return;
    if (m.ssrc && *m.ssrc != *ssrc) return;  // the first source stands for the line
    m.ssrc = *ssrc;
    if (space == std::string_view::npos) return;
    std::string_view attribute = value.substr(space + 1);
    if (attribute.starts_with("cname:")) m.cname = std::string(attribute.substr(6));
    else if (attribute.starts_with("msid:") && m.msid.empty()) m.msid = std::string(attribute.substr(5));
}

// For "audio 9/2 UDP/TLS/RTP/SAVPF 111 96 096" the port is 9, the part after the slash being
// dropped, and the formats are "111" and "96". A line without formats is accepted; one without a
// protocol is not.
Result<MediaSection> read_media_line(std::string_view value) {
    auto parts = split_spaces(value);
    if (parts.size() < 3) return fail("malformed media line");
    MediaSection m;
    m.media = std::string(parts[0]);
    auto port_text = parts[1].substr(0, parts[1].find('/'));
    auto port = number<std::uint16_t>(port_text);
    if (!port) return fail("malformed media port");
    m.port = *port;
    m.proto = std::string(parts[2]);
    // A repeat names the same format again: read once, or each copy would carry the codec.
    // A payload type is one number however it is spelt ("96", "096"); a format that is no
    // number (an application line's) is the same only when written the same.
    std::vector<unsigned> numbers;
    for (std::size_t i = 3; i < parts.size(); ++i) {
        // Digits too large for unsigned are no number here, so they are compared as text like any
        // other format.
        if (auto pt = number<unsigned>(parts[i])) {
            if (std::find(numbers.begin(), numbers.end(), *pt) != numbers.end()) continue;
            numbers.push_back(*pt);
        } else if (std::find(m.formats.begin(), m.formats.end(), parts[i]) != m.formats.end()) {
            continue;
        }
        // Checked after the repeat test, so repeated formats do not count towards the limit.
        if (m.formats.size() >= kMaxFormatsPerSection) return fail("too many formats in one media line");
        m.formats.emplace_back(parts[i]);
    }
    return m;
}

// Only attributes that are checked can return an error; an unknown name falls through the chain to
// the successful return. Single-valued attributes that are repeated keep the last value, apart
// from the ssrc handling in read_ssrc.
Status read_media_attribute(std::string_view name, std::string_view value, bool has_value, MediaSection& m) {
    if (name == "rtpmap") return read_rtpmap(value, m);
    if (name == "fmtp") read_fmtp(value, m);
    else if (name == "mid") m.mid = std::string(value);
    else if (name == "ssrc") read_ssrc(value, m);
    else if (name == "msid") m.msid = std::string(value);
    else if (name == "rtcp-mux") m.rtcp_mux = true;
    else if (name == "sendrecv") m.direction = Direction::sendrecv;
    else if (name == "sendonly") m.direction = Direction::sendonly;
    else if (name == "recvonly") m.direction = Direction::recvonly;
    else if (name == "inactive") m.direction = Direction::inactive;
    else if (name == "ice-ufrag") return read_credential(name, value, m.ice_ufrag);
    else if (name == "ice-pwd") return read_credential(name, value, m.ice_pwd);
    else if (name == "fingerprint") return read_fingerprint(value, m.fingerprint_algorithm, m.fingerprint);
    else if (name == "setup") {
        auto setup = read_setup(value);
        if (!setup) return fail(setup.error());
        m.setup = *setup;
    } else if (name == "candidate" && has_value) {
        if (m.candidates.size() >= kMaxCandidatesPerSection) return fail("too many candidates in one media line");
        m.candidates.emplace_back(value);
    } else if (name == "end-of-candidates") m.end_of_candidates = true;
    return {};
}

Status read_session_attribute(std::string_view name, std::string_view value, Transport& t, SessionDescription& d) {
    if (name == "ice-ufrag") return read_credential(name, value, t.ice_ufrag);
    else if (name == "ice-pwd") return read_credential(name, value, t.ice_pwd);
    else if (name == "fingerprint") return read_fingerprint(value, t.fingerprint_algorithm, t.fingerprint);
    else if (name == "setup") {
        auto setup = read_setup(value);
        if (!setup) return fail(setup.error());
        t.setup = *setup;
    } else if (name == "group") {
        auto parts = split_spaces(value);
        if (!parts.empty() && parts[0] == "BUNDLE") {
            // The first part is the word BUNDLE itself, hence the minus one, which cannot wrap
            // because parts is not empty here.
            if (parts.size() - 1 > kMaxMediaSections) return fail("too many mids in the BUNDLE group");
            // A later BUNDLE line replaces the mids of an earlier one instead of adding to them.
            d.bundle.clear();
            for (std::size_t i = 1; i < parts.size(); ++i) d.bundle.emplace_back(parts[i]);
        }
    }
    return {};
}

// Values written in the media section win over those of the session.
void inherit(const Transport& t, MediaSection& m) {
    if (m.ice_ufrag.empty()) m.ice_ufrag = t.ice_ufrag;
    if (m.ice_pwd.empty()) m.ice_pwd = t.ice_pwd;
    // The hash decides for both fields, so a hash is never paired with the algorithm of a
    // different fingerprint line.
    if (m.fingerprint.empty()) {
        m.fingerprint_algorithm = t.fingerprint_algorithm;
        m.fingerprint = t.fingerprint;
    }
    if (!m.setup) m.setup = t.setup;
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run of the program.
std::string_view to_string(Setup setup) {
    switch (setup) {
        case Setup::actpass: return "actpass";
        case Setup::active: return "active";
        case Setup::passive: return "passive";
    }
    return "actpass";
}

// Writes the session lines first and then each media section in order, since a reader assigns an
// attribute to the m= line above it. Optional values that are empty or unset produce no line.
std::string write(const SessionDescription& d) {
    std::string out;
    auto line = [&](std::string_view text) {
        out += text;
        out += "\r\n";
    };
    line("v=0");
    line("o=- " + std::to_string(d.session_id) + " " + std::to_string(d.session_version) + " IN IP4 127.0.0.1");
    line("s=-");
    line("t=0 0");
    if (!d.bundle.empty()) {
        std::string group = "a=group:BUNDLE";
        for (const auto& mid : d.bundle) group += " " + mid;
        line(group);
    }
    for (const auto& m : d.media) {
        std::string mline = "m=" + m.media + " " + std::to_string(m.port) + " " + m.proto;
        for (const auto& f : m.formats) mline += " " + f;
        line(mline);
        line("c=IN IP4 0.0.0.0");
        // Port 0 marks a section that is not in use. Its m= line is still written because offer
        // and answer match sections by position, but of its attributes only the mid remains.
        if (m.port == 0) {
            if (!m.mid.empty()) line("a=mid:" + m.mid);
            continue;
        }
        if (!m.ice_ufrag.empty()) line("a=ice-ufrag:" + m.ice_ufrag);
        if (!m.ice_pwd.empty()) line("a=ice-pwd:" + m.ice_pwd);
        line("a=ice-options:trickle");
        if (!m.fingerprint.empty()) line("a=fingerprint:" + m.fingerprint_algorithm + " " + m.fingerprint);
        if (m.setup) line("a=setup:" + std::string(to_string(*m.setup)));
        if (!m.mid.empty()) line("a=mid:" + m.mid);
        line("a=" + std::string(direction_text(m.direction)));
        if (!m.msid.empty()) line("a=msid:" + m.msid);
        if (m.rtcp_mux) line("a=rtcp-mux");
        for (const auto& c : m.codecs) {
            std::string map = "a=rtpmap:" + std::to_string(c.payload_type) + " " + c.name + "/" + std::to_string(c.clock_rate);
            // One channel is the default in SDP and is left out: two channels give "opus/48000/2",
            // one gives "PCMU/8000".
            if (c.channels > 1) map += "/" + std::to_string(c.channels);
            line(map);
            if (!c.fmtp.empty()) line("a=fmtp:" + std::to_string(c.payload_type) + " " + c.fmtp);
        }
        // The SSRC shows up only as the prefix of a cname or msid line, so with both empty it is
        // not written at all.
        if (m.ssrc) {
            const std::string ssrc = "a=ssrc:" + std::to_string(*m.ssrc);
            if (!m.cname.empty()) line(ssrc + " cname:" + m.cname);
            if (!m.msid.empty()) line(ssrc + " msid:" + m.msid);
        }
        for (const auto& c : m.candidates) line("a=candidate:" + c);
        if (m.end_of_candidates) line("a=end-of-candidates");
    }
    return out;
}

// The first non-empty line must be "v=0", and text without such a line is an error. The first
// failing line ends the parse, so a caller never gets a partly read description.
Result<SessionDescription> parse(std::string_view text) {
    if (text.size() > kMaxSdpBytes) return fail("session description is too large");
    SessionDescription d;
    Transport session;
    // Points into d.media, where push_back may move the elements, so it is set again right after
    // each insertion.
    MediaSection* current = nullptr;
    std::size_t line_number = 0;
    bool seen_version = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view l = text.substr(at, end - at);
        // Without a final newline this steps one past the size, which the loop condition takes as
        // the end.
        at = end + 1;
        // Lines ending in CRLF or in a bare LF are both accepted.
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        // Counted before empty lines are skipped, so the number in an error message matches the
        // text.
        ++line_number;
        if (l.empty()) continue;
        if (l.size() < 2 || l[1] != '=' || !std::islower(static_cast<unsigned char>(l[0])))
            return fail("malformed session description line " + std::to_string(line_number));
        const char type = l[0];
        std::string_view value = l.substr(2);
        if (!seen_version) {
            if (type != 'v' || value != "0") return fail("session description does not start with v=0");
            seen_version = true;
            continue;
        }
        if (type == 'o') {
            auto parts = split_spaces(value);
            // An origin line with fewer than three parts leaves the ids as they were, and an id
            // that is not a number becomes 0.
            if (parts.size() >= 3) {
                d.session_id = number<std::uint64_t>(parts[1]).value_or(0);
                d.session_version = number<std::uint64_t>(parts[2]).value_or(0);
            }
        } else if (type == 'm') {
            if (d.media.size() >= kMaxMediaSections) return fail("too many media lines");
            auto m = read_media_line(value);
            if (!m) return fail(m.error());
            d.media.push_back(std::move(*m));
            current = &d.media.back();
        } else if (type == 'a') {
            // Only the first colon separates name and value, so "fingerprint:sha-256 AB:CD" keeps
            // the colons of its hash.
            const auto colon = value.find(':');
            std::string_view name = value.substr(0, colon);
            std::string_view attr_value = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
            const bool has_value = colon != std::string_view::npos;
            Status ok = current ? read_media_attribute(name, attr_value, has_value, *current)
                                : read_session_attribute(name, attr_value, session, d);
            if (!ok) return fail(ok.error());
        }
    }
    if (!seen_version) return fail("session description is empty");
    // This waits until all lines are read, because a section's own attributes follow its m= line
    // and must be known before the gaps are filled.
    for (auto& m : d.media) {
        inherit(session, m);
        // Keep the codecs in the order of the m= line.
        std::vector<Codec> ordered;
        // With formats "111 0" and rtpmap lines for 0 and then 111, the codecs end up as 111, 0. A
        // codec whose payload type is not among the formats is dropped, and a format without an
        // rtpmap line adds no codec.
        for (const auto& f : m.formats) {
            auto pt = number<unsigned>(f);
            if (!pt) continue;
            auto it = std::find_if(m.codecs.begin(), m.codecs.end(), [&](const Codec& c) { return c.payload_type == *pt; });
            if (it != m.codecs.end()) ordered.push_back(*it);
        }
        m.codecs = std::move(ordered);
    }
    return d;
}

// Skips audio sections with port 0 and returns null if none is left. The pointer refers into d, so
// it is valid only while d lives and its media list is unchanged.
const MediaSection* first_audio(const SessionDescription& d) {
    for (const auto& m : d.media)
        if (m.media == "audio" && m.port != 0) return &m;
    return nullptr;
}

}  // namespace quoralin::media::sdp
