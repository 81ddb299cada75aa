#pragma once
// The call's signalling wire format: the socket's address, the envelope each signal travels in
// through the relay, the sealed frame inside it (a little-endian length, the signal's JSON and
// a pad byte to an even length, sealed with the call key) and the signals' reading rules.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quoralin/records/calls.hpp>
#include <quoralin/records/json.hpp>
#include <quoralin/common/result.hpp>

namespace quoralin::webrtc_call {

using Signal = records::Value;
using SendSequence = std::shared_ptr<std::atomic<std::uint64_t>>;

inline constexpr std::size_t kMaxSignalJson = 30000;

// The WebSocket address of a service origin: ws/wss, the origin's path without trailing "/"
// followed by "/v2/ws", no query or fragment.
Result<std::string> signaling_url(std::string_view origin);

// Seals one signal from this device, taking the next sequence number.
Result<std::vector<std::uint8_t>> seal_signal(const records::CallOfferContent& call_key,
                                              const records::Uuid& own_device_id, const SendSequence& send_sequence,
                                              const Signal& signal);

// Opens a frame `sender_device_id` sealed; its sequence number is not looked at.
Result<Signal> open_signal(const records::CallOfferContent& call_key, const records::Uuid& sender_device_id,
                           std::span<const std::uint8_t> frame);

// The envelope this device sends to the peer, as JSON text (it names no sender).
Result<std::string> outgoing_envelope(const records::CallOfferContent& call_key, const records::Uuid& peer_device_id,
                                      std::span<const std::uint8_t> frame);

// Whether a relayed envelope belongs to this call: from the peer, to us.
bool envelope_for_call(const records::RtcSignalEnvelope& envelope, const records::CallOfferContent& call_key,
                       const records::Uuid& own_device_id, const records::Uuid& peer_device_id);

// Reading rules. The kind is "" when missing or not a string.
std::string signal_kind(const Signal& signal);
std::optional<std::string> string_member(const Signal& signal, std::string_view name);
// A non-negative integer below 65536, else none.
std::optional<std::uint16_t> mline_index_member(const Signal& signal);
// True only for the JSON value true.
bool muted_member(const Signal& signal);

// The signals this device writes.
Signal ready_signal();
Signal media_state_signal(bool muted);
Signal sdp_signal(std::string_view kind, std::string sdp);
Signal candidate_signal(std::string candidate, std::optional<std::string> sdp_mid,
                        std::optional<std::uint16_t> sdp_mline_index);
Signal hangup_signal();

}  // namespace quoralin::webrtc_call
