#pragma once
// Session descriptions (RFC 8866) as the media layer writes and reads them: one audio line
// with ICE credentials, the DTLS fingerprint and role, rtcp-mux and its codecs. Lines and
// attributes we do not use are read past; other media lines are kept only so an answer can
// refuse them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quoralin/common/result.hpp>

namespace quoralin::media::sdp {

struct Codec {
    std::uint8_t payload_type = 0;
    std::string name;  // as in rtpmap: "opus", "G722", "PCMU", "PCMA"
    std::uint32_t clock_rate = 0;
    std::uint16_t channels = 1;
    std::string fmtp;  // format parameters, empty when none
};

enum class Setup { actpass, active, passive };
enum class Direction { sendrecv, sendonly, recvonly, inactive };

struct MediaSection {
    std::string media;  // "audio"
    std::uint16_t port = 9;
    std::string proto = "UDP/TLS/RTP/SAVPF";
    std::vector<std::string> formats;  // as written on the m= line, each payload type once
    std::string mid;
    std::vector<Codec> codecs;  // in the m= line's order, for the formats with an rtpmap
    Direction direction = Direction::sendrecv;
    bool rtcp_mux = false;
    std::string ice_ufrag;
    std::string ice_pwd;
    std::string fingerprint_algorithm;  // lower case, "sha-256"
    std::string fingerprint;            // as written
    std::optional<Setup> setup;
    std::optional<std::uint32_t> ssrc;
    std::string cname;
    std::string msid;  // "<stream id> <track id>"
    std::vector<std::string> candidates;  // candidate attribute values (no "candidate:")
    bool end_of_candidates = false;
};

struct SessionDescription {
    std::uint64_t session_id = 0;
    std::uint64_t session_version = 2;
    std::vector<std::string> bundle;  // mids of the BUNDLE group
    std::vector<MediaSection> media;
};

// Limits on what we read from a peer.
inline constexpr std::size_t kMaxSdpBytes = 64 * 1024;
inline constexpr std::size_t kMaxMediaSections = 16;
inline constexpr std::size_t kMaxCandidatesPerSection = 256;
inline constexpr std::size_t kMaxFormatsPerSection = 128;  // distinct ones; a repeat is read once
// The longest ICE credential or fingerprint attribute value read.
inline constexpr std::size_t kMaxTransportValue = 256;

// Writes with CRLF line ends; transport attributes go on each media line.
std::string write(const SessionDescription& description);

// Reads the text; session-level ICE, fingerprint and setup attributes are copied onto the
// media lines that lack them. A format repeated on an m= line is read once, the first spelling
// kept: a payload type by its number ("96" and "096" are one), any other format by its text.
// Past the limits above the text is refused, so the text it keeps is at most the size of what
// it read, beside the transport values copied onto each media line.
Result<SessionDescription> parse(std::string_view text);

// The first audio line that is not refused (port 0), if any.
const MediaSection* first_audio(const SessionDescription& description);

std::string_view to_string(Setup setup);

}  // namespace quoralin::media::sdp
