/*
 * Turns call signals into sealed, addressed text for the relay and back. Going out, a signal built
 * here is written as JSON, framed and encrypted by seal_signal, and the frame is wrapped in base64
 * by outgoing_envelope. Coming in, envelope_for_call tests the addressing, open_signal decrypts
 * and parses the frame, and the member readers pick out fields, treating a missing or mistyped one
 * as absent. The one piece of shared state is the caller's atomic send counter.
 */
#include "quoralin/webrtc_call/signaling.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <quoralin/call_crypto/call_keys.hpp>
#include <quoralin/records/encoding.hpp>

namespace quoralin::webrtc_call {

Result<std::string> signaling_url(std::string_view origin) {
    auto parsed = boost::urls::parse_uri(origin);
    if (!parsed) return fail(parsed.error().message());
    boost::urls::url url(*parsed);
    std::string scheme(url.scheme());
    // The scheme is lower-cased for the comparison, since URL schemes are case-insensitive.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string next;
    if (scheme == "http") next = "ws";
    else if (scheme == "https") next = "wss";
    else return fail("Неподдерживаемый адрес сервера звонков");
    try {
        url.set_scheme(next);
    } catch (const std::exception&) {
        return fail("Некорректный адрес сервера");
    }
    std::string path(url.encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    // The origin's own path is kept as a prefix: "/api/" becomes "/api/v2/ws", and an empty path
    // or "/" becomes "/v2/ws".
    url.set_encoded_path(path + "/v2/ws");
    url.remove_query();
    url.remove_fragment();
    return std::string(url.buffer());
}

Result<std::vector<std::uint8_t>> seal_signal(const records::CallOfferContent& call_key,
                                              const records::Uuid& own_device_id, const SendSequence& send_sequence,
                                              const Signal& signal) {
    auto json = records::write_value(signal);
    if (!json) return fail(json.error().message());
    // The limit also keeps the length within the two-byte prefix, which could hold at most 65535.
    // It is checked before a sequence number is taken.
    if (json->size() > kMaxSignalJson) return fail("WebRTC signal слишком большой");
    std::vector<std::uint8_t> plaintext;
    plaintext.reserve(json->size() + 3);
    // Low byte first: 301 bytes of JSON give 0x2d, 0x01. One pad byte follows the odd length, for
    // a plaintext of 2 + 301 + 1 = 304 bytes; the reserve above allows for the pad.
    plaintext.push_back(static_cast<std::uint8_t>(json->size() & 0xff));
    plaintext.push_back(static_cast<std::uint8_t>(json->size() >> 8));
    plaintext.insert(plaintext.end(), json->begin(), json->end());
    if (json->size() % 2 != 0) plaintext.push_back(0);
    // fetch_add returns the old value, so a counter at 0 yields 1. Being atomic, it gives
    // concurrent senders different numbers, and a number is used up even when the encryption then
    // fails.
    const std::uint64_t sequence = send_sequence->fetch_add(1) + 1;
    auto frame = crypto::encrypt_call_frame(call_key, own_device_id, sequence, plaintext);
    if (!frame) return fail(frame.error().message());
    return std::move(*frame);
}

Result<Signal> open_signal(const records::CallOfferContent& call_key, const records::Uuid& sender_device_id,
                           std::span<const std::uint8_t> frame) {
    auto opened = crypto::decrypt_call_frame(call_key, sender_device_id, frame);
    if (!opened) return fail(opened.error().message());
    const auto& pt = opened->plaintext;
    // Must come before the length test below, where size() - 2 would wrap around for a shorter
    // plaintext.
    if (pt.size() < 2) return fail("Повреждённый WebRTC signal");
    // Reverses the prefix written by seal_signal: 0x2d, 0x01 is 45 + 256 = 301. Bytes after that
    // length, such as the pad, are ignored.
    const std::size_t length = pt[0] | (static_cast<std::size_t>(pt[1]) << 8);
    if (length > pt.size() - 2) return fail("Повреждённый WebRTC signal");
    auto value = records::parse_value(std::string_view(reinterpret_cast<const char*>(pt.data()) + 2, length));
    if (!value) return fail(value.error().message());
    return std::move(*value);
}

Result<std::string> outgoing_envelope(const records::CallOfferContent& call_key, const records::Uuid& peer_device_id,
                                      std::span<const std::uint8_t> frame) {
    // The sender's id is left unset here, while envelope_for_call on the receiving side requires
    // it to match, so it has to be filled in on the way.
    records::RtcSignalEnvelope envelope;
    envelope.type = "webrtc";
    envelope.version = 1;
    envelope.call_id = call_key.call_id;
    envelope.conversation_id = call_key.conversation_id;
    envelope.target_device_id = peer_device_id;
    envelope.payload.ciphertext = records::base64_encode_padded(frame);
    auto text = records::write(envelope);
    if (!text) return fail(text.error().message());
    return std::move(*text);
}

bool envelope_for_call(const records::RtcSignalEnvelope& envelope, const records::CallOfferContent& call_key,
                       const records::Uuid& own_device_id, const records::Uuid& peer_device_id) {
    // The two device ids are compared crosswise, sender with peer and target with us, so this
    // device's own signals and those meant for another device do not match.
    return envelope.type == "webrtc" && envelope.version == 1 && envelope.call_id == call_key.call_id &&
           envelope.conversation_id == call_key.conversation_id && envelope.sender_device_id == peer_device_id &&
           envelope.target_device_id == own_device_id;
}

std::string signal_kind(const Signal& signal) { return string_member(signal, "kind").value_or(std::string()); }

std::optional<std::string> string_member(const Signal& signal, std::string_view name) {
    if (!signal.is_object()) return std::nullopt;
    auto it = signal.find(name);
    if (it == signal.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::uint16_t> mline_index_member(const Signal& signal) {
    if (!signal.is_object()) return std::nullopt;
    auto it = signal.find("sdp_mline_index");
    if (it == signal.end() || !it->is_number_unsigned()) return std::nullopt;
    // Read at full width before the range test: narrowed first, 65536 would turn into 0 and pass.
    // 65535 is the largest index accepted.
    const auto v = it->get<std::uint64_t>();
    if (v >= 65536) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

bool muted_member(const Signal& signal) {
    if (!signal.is_object()) return false;
    auto it = signal.find("muted");
    // The type is tested before the value is taken, so a 1 or "true" counts as not muted.
    return it != signal.end() && it->is_boolean() && it->get<bool>();
}

Signal ready_signal() { return Signal{{"kind", "ready"}}; }

Signal media_state_signal(bool muted) { return Signal{{"kind", "media_state"}, {"muted", muted}}; }

Signal sdp_signal(std::string_view kind, std::string sdp) { return Signal{{"kind", kind}, {"sdp", std::move(sdp)}}; }

Signal candidate_signal(std::string candidate, std::optional<std::string> sdp_mid,
                        std::optional<std::uint16_t> sdp_mline_index) {
    // A missing index is written as 0 and a missing mid as null. Read back with the functions
    // above, the mid is again absent, but the index cannot be told from a real 0.
    Signal s{{"candidate", std::move(candidate)}, {"kind", "ice_candidate"}, {"sdp_mline_index", sdp_mline_index.value_or(0)}};
    s["sdp_mid"] = sdp_mid ? Signal(*sdp_mid) : Signal(nullptr);
    return s;
}

Signal hangup_signal() { return Signal{{"kind", "hangup"}, {"reason", "Звонок завершён"}}; }

}  // namespace quoralin::webrtc_call
