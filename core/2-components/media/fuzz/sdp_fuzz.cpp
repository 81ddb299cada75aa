// Arbitrary text as a peer's session description: what reads must write a description that
// reads again with the same media lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <quoralin/media/sdp.hpp>

namespace sdp = quoralin::media::sdp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto description = sdp::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!description) return 0;
    (void)sdp::first_audio(*description);
    auto again = sdp::parse(sdp::write(*description));
    if (!again || again->media.size() != description->media.size()) __builtin_trap();
    return 0;
}
