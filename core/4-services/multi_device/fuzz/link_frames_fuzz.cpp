// Arbitrary bytes as what the device-link relay hands us: the relay answer with its frames,
// each handshake message of the Noise channel in turn, and a transport message after it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <quoralin/multi_device/link_session.hpp>
#include <quoralin/noise/noise.hpp>
#include <quoralin/records/device_link.hpp>
#include <quoralin/records/json.hpp>

namespace md = quoralin::multi_device;
namespace noise = quoralin::noise;
namespace rec = quoralin::records;

namespace {

// The seeds' answers carry these two hashes (32 bytes of 0x11 and of 0x22) and expire within
// the next two minutes of this clock.
constexpr std::int64_t kNowMs = 1700000000000;

noise::Key32 filled(std::uint8_t b) {
    noise::Key32 k{};
    k.fill(b);
    return k;
}

noise::HandshakeState state(noise::Role role, std::uint8_t key) {
    static const std::uint8_t prologue[] = {'f', 'u', 'z', 'z'};
    return *noise::HandshakeState::create(noise::kProtocolName, role, prologue,
                                          {filled(key), filled(static_cast<std::uint8_t>(key + 1))});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const noise::ByteView bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto response = rec::parse<rec::NoiseRelayResponse>(text)) {
        for (bool peer_is_issuer : {true, false}) {
            auto checked = md::check_relay_response(*response, peer_is_issuer, 0, filled(0x11), filled(0x22), kNowMs);
            if (checked) {
                std::uint16_t last = 0;
                for (const auto& [sequence, frame] : checked->frames) {
                    if (sequence <= last || frame.size() > md::kMaxRelayFrame) __builtin_trap();
                    last = sequence;
                }
            }
        }
    }

    // The bytes as message 1 at the responder, as message 2 at the initiator, as message 3 at
    // the responder, each after the honest messages before it; then as a transport message.
    for (int step = 1; step <= 4; ++step) {
        auto initiator = state(noise::Role::initiator, 1);
        auto responder = state(noise::Role::responder, 3);
        for (int n = 1; n < step && n <= 3; ++n) {
            auto& writer = n % 2 == 1 ? initiator : responder;
            auto& reader = n % 2 == 1 ? responder : initiator;
            auto message = writer.write_message({});
            if (!message || !reader.read_message(*message)) __builtin_trap();
        }
        if (step <= 3) {
            (void)(step % 2 == 1 ? responder : initiator).read_message(bytes);
            continue;
        }
        auto ours = initiator.split();
        auto theirs = responder.split();
        if (!ours || !theirs) __builtin_trap();
        (void)md::noise_transport_decrypt(*ours, bytes);
        (void)md::noise_transport_decrypt(*theirs, bytes);
    }
    return 0;
}
