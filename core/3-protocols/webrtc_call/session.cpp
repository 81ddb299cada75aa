/*
 * Runs one side of a call from start to close. The session fetches the ICE servers, builds a peer
 * connection on them, hands it with the shared flags to the signalling loop and waits for that to
 * end, then closes the connection. Two scope guards cover the early exits: one clears the flags,
 * the other starts a close of the peer connection. The environment is held by reference, so it
 * must outlive the coroutine.
 */
#include "quoralin/webrtc_call/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <quoralin/net/http.hpp>
#include <quoralin/records/json.hpp>

namespace quoralin::webrtc_call {

namespace asio = boost::asio;
namespace net = client_core::net;
using namespace std::chrono_literals;

Result<std::vector<media::IceServer>> fetch_ice_servers(const std::string& service_origin, const std::string& access_token,
                                                        const std::string& ca_file) {
    net::ClientOptions options;
    options.connect_timeout = 5s;
    options.request_timeout = 10s;
    options.ca_file = ca_file;
    auto client = net::HttpClient::build(options);
    if (!client) return fail(client.error().message);
    net::Request request;
    request.method = "GET";
    request.url = service_origin + "/v1/calls/ice-config";
    request.bearer(access_token);
    auto response = client->send(std::move(request));
    if (!response) return fail("ICE config: " + response.error().message);
    // Tested before parsing, so an error page is reported by its status and not as a malformed
    // configuration. Other statuses go on to the parser.
    if (response->status >= 400 && response->status <= 599)
        return fail(kind_of_status(response->status), "ICE config: HTTP status " + std::to_string(response->status));
    auto config = records::parse<records::IceConfigResponse>(response->body);
    if (!config) return fail("ICE config: " + config.error().message());
    // A well-formed answer with an empty list is still a failure: the call does not go on without
    // servers.
    if (config->ice_servers.empty()) return fail("Сервер не вернул STUN/TURN");
    std::vector<media::IceServer> servers;
    for (auto& s : config->ice_servers)
        servers.push_back(media::IceServer{std::move(s.urls), s.username.value_or(""), s.credential.value_or("")});
    return servers;
}

namespace {

// Clears the two flags on every way out of the session.
struct ExitFlags {
    SharedFlag running, peer_speaking;
    ~ExitFlags() {
        running->store(false);
        peer_speaking->store(false);
    }
};

// Takes the pointer by value, so the detached coroutine keeps the connection alive until its close
// has finished, even after the session's own frame is gone.
asio::awaitable<void> close_peer_connection_task(std::shared_ptr<media::PeerConnection> pc) {
    (void)co_await pc->close();
}

}  // namespace

asio::awaitable<Status> run_webrtc_session(SessionInputs in, const CallEnvironment& env) {
    // Made before anything that can fail, and destroyed after the objects declared below it, so
    // failures in the setup also clear both flags.
    ExitFlags exit{in.flags.running, in.flags.peer_speaking};
    auto media_connected = make_flag(false);
    const auto started_at = env.clock();
    env.log(std::string("WebRTC session starting; role=") + (in.is_initiator ? "initiator" : "answerer"));

    auto servers = fetch_ice_servers(in.service_origin, in.access_token, env.ca_file);
    if (!servers) co_return fail(servers.error().message());
    env.log("WebRTC ICE configuration received; servers=" + std::to_string(servers->size()));

    media::MediaEngine engine;
    if (auto ok = engine.register_default_codecs(); !ok) co_return fail(ok.error().message());
    media::InterceptorRegistry interceptors;
    if (auto ok = interceptors.register_default_interceptors(engine); !ok) co_return fail(ok.error().message());
    media::Api api(std::move(engine), std::move(interceptors), env.ice_factory);
    media::Configuration configuration;
    configuration.ice_servers = std::move(*servers);
    auto executor = co_await asio::this_coro::executor;
    auto pc = api.new_peer_connection(executor, std::move(configuration));
    if (!pc) co_return fail(pc.error().message());
    // Whatever happens below, a closer runs once the session lets go.
    struct Guard {
        asio::any_io_executor executor;
        std::shared_ptr<media::PeerConnection> pc;
        ~Guard() { asio::co_spawn(executor, close_peer_connection_task(pc), asio::detached); }
    } guard{executor, *pc};

    SignalingInputs loop_inputs;
    loop_inputs.service_origin = in.service_origin;
    loop_inputs.peer_connection = *pc;
    loop_inputs.flags = in.flags;
    loop_inputs.media_connected = media_connected;
    loop_inputs.access_token = in.access_token;
    loop_inputs.is_initiator = in.is_initiator;
    loop_inputs.session_started_at = started_at;
    loop_inputs.call_key = in.call_key;
    loop_inputs.own_device_id = in.own_device_id;
    loop_inputs.peer_device_id = in.peer_device_id;
    auto loop_result = co_await run_signaling_loop(std::move(loop_inputs), env);

    // Cleared before the close is awaited, so whoever watches the flag sees the end of the call
    // without waiting for the connection to shut down.
    in.flags.running->store(false);
    auto closed = co_await (*pc)->close();
    if (closed) env.log("WebRTC session stopped cleanly");
    else env.log("WebRTC session close returned an error");
    // The loop's failure takes precedence; an error from the close is returned only when the loop
    // itself succeeded.
    if (!loop_result) co_return loop_result;
    if (!closed) co_return fail(closed.error().message());
    co_return Status{};
}

}  // namespace quoralin::webrtc_call
