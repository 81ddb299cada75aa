// Arbitrary text as a peer's session description: what reads holds no more than the text gave
// it (each payload type once, within the limits, its own text at most the input's size beside
// the transport values each media line may carry), and writes a description that reads again
// with the same media lines.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include <quoralin/media/sdp.hpp>

namespace sdp = quoralin::media::sdp;

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

bool payload_type(std::string_view format, unsigned& out) {
    auto [end, ec] = std::from_chars(format.data(), format.data() + format.size(), out);
    return !format.empty() && ec == std::errc() && end == format.data() + format.size();
}

// The text the description keeps, besides the transport values.
std::size_t text_held(const sdp::SessionDescription& d) {
    std::size_t n = 0;
    for (const auto& mid : d.bundle) n += mid.size();
    for (const auto& m : d.media) {
        for (const auto* s : {&m.media, &m.proto, &m.mid, &m.cname, &m.msid}) n += s->size();
        for (const auto& f : m.formats) n += f.size();
        for (const auto& c : m.candidates) n += c.size();
        for (const auto& c : m.codecs) n += c.name.size() + c.fmtp.size();
    }
    return n;
}

void check_bounds(const sdp::SessionDescription& d, std::size_t size) {
    require(d.media.size() <= sdp::kMaxMediaSections && d.bundle.size() <= sdp::kMaxMediaSections);
    for (const auto& m : d.media) {
        require(m.formats.size() <= sdp::kMaxFormatsPerSection && m.codecs.size() <= m.formats.size());
        require(m.candidates.size() <= sdp::kMaxCandidatesPerSection);
        require(m.ice_ufrag.size() <= sdp::kMaxTransportValue && m.ice_pwd.size() <= sdp::kMaxTransportValue);
        require(m.fingerprint_algorithm.size() + m.fingerprint.size() <= sdp::kMaxTransportValue);
        std::set<unsigned> numbers;
        std::set<std::string_view> names;
        for (const auto& f : m.formats) {
            unsigned pt = 0;
            require(payload_type(f, pt) ? numbers.insert(pt).second : names.insert(f).second);
        }
        std::set<unsigned> codecs;
        for (const auto& c : m.codecs) require(codecs.insert(c.payload_type).second && numbers.count(c.payload_type));
    }
    require(text_held(d) <= size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto description = sdp::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!description) return 0;
    check_bounds(*description, size);
    (void)sdp::first_audio(*description);
    auto again = sdp::parse(sdp::write(*description));
    if (!again || again->media.size() != description->media.size()) __builtin_trap();
    return 0;
}
