#pragma once
// One call from the moment its peer connection exists until it ends: the audio pieces, the
// peer connection's handlers, the signalling socket with its sealed signals, the timers and
// the goodbye. Success when it stopped on its own terms (a hang-up, the flag cleared, the
// socket closed); otherwise the failure's text.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <quoralin/media/peer_connection.hpp>
#include <quoralin/records/calls.hpp>
#include <quoralin/common/result.hpp>
#include <quoralin/webrtc_call/call_env.hpp>
#include <quoralin/webrtc_call/call_flags.hpp>

namespace quoralin::webrtc_call {

struct CallFlags {
    SharedFlag running = make_flag(true);
    SharedFlag local_muted = make_flag(false);
    SharedFlag call_connected = make_flag(false);
    SharedFlag peer_speaking = make_flag(false);
    SharedFlag peer_muted = make_flag(false);
};

struct SignalingInputs {
    std::string service_origin;
    std::shared_ptr<media::PeerConnection> peer_connection;
    CallFlags flags;
    SharedFlag media_connected;
    std::string access_token;
    bool is_initiator = false;
    CallInstant session_started_at;
    records::CallOfferContent call_key;
    records::Uuid own_device_id;
    records::Uuid peer_device_id;
};

inline constexpr std::size_t kSignalQueueCapacity = 64;
inline constexpr std::size_t kMaxPendingCandidates = 128;

boost::asio::awaitable<Status> run_signaling_loop(SignalingInputs inputs, const CallEnvironment& env);

}  // namespace quoralin::webrtc_call
