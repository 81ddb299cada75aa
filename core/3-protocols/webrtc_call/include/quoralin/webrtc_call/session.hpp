#pragma once
// The media session of one call for one side: the ICE servers from the account server, the
// peer connection on them, the signalling loop, then the close. Always leaves `running` and
// `peer_speaking` clear.
#include <string>

#include <boost/asio/awaitable.hpp>

#include <quoralin/records/calls.hpp>
#include <quoralin/common/result.hpp>
#include <quoralin/webrtc_call/call_env.hpp>
#include <quoralin/webrtc_call/signaling_loop.hpp>

namespace quoralin::webrtc_call {

struct SessionInputs {
    std::string access_token;
    records::CallOfferContent call_key;
    std::string service_origin;
    CallFlags flags;
    records::Uuid own_device_id;
    records::Uuid peer_device_id;
    bool is_initiator = false;
};

boost::asio::awaitable<Status> run_webrtc_session(SessionInputs inputs, const CallEnvironment& env);

// The ICE servers of the account server's answer, in order; a failure's text is the user's.
Result<std::vector<media::IceServer>> fetch_ice_servers(const std::string& service_origin, const std::string& access_token,
                                                        const std::string& ca_file);

}  // namespace quoralin::webrtc_call
