// The call's media session on the platform: the backend's sound devices, our ICE agent on a
// runtime of the call's own, the account server the backend talks to. The only file of the
// backend that drives the media stack.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <system_error>

#include <quoralin/ice/rt/runtime.hpp>
#include <quoralin/media_ice/agent_ice.hpp>
#include <quoralin/platform/app_log.hpp>
#include <quoralin/webrtc_call/platform_audio.hpp>
#include <quoralin/webrtc_call/session.hpp>

#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/call_tasks.hpp"
#include "quoralin/backend/worker_runtime.hpp"

namespace quoralin::backend {

namespace asio = boost::asio;
using namespace std::chrono_literals;

CallTaskResult run_platform_call_session(const CallJob& job, bool initiator) {
    const client_core::ServiceTarget target = job.services->target();
    webrtc_call::SessionInputs in;
    in.access_token = job.access_token;
    in.call_key = job.call_key;
    in.service_origin = target.origin;
    in.flags = webrtc_call::CallFlags{job.flags.running, job.flags.local_muted, job.flags.call_connected,
                                      job.flags.peer_speaking, job.flags.peer_muted};
    in.own_device_id = job.own_device_id;
    in.peer_device_id = job.peer_device_id;
    in.is_initiator = initiator;

    std::optional<Status> result;
    std::exception_ptr failure;
    // The audio threads end on the flags; they are joined once the runtime is gone, so that
    // nothing on it still holds one of their channels. Whatever way this is left, `running`
    // is clear before the join.
    webrtc_call::BlockingPool pool;
    struct StopBeforeJoin {
        CallFlag running;
        ~StopBeforeJoin() {
            if (running) running->store(false);
        }
    } stop{job.flags.running};
    {
        webrtc_call::CallEnvironment env;
        env.devices = webrtc_call::make_call_audio_devices(job.settings.audio ? job.settings.audio : job.services->audio);
        env.log = [](std::string_view line) { platform::log_line(line); };
        env.pool = &pool;
        env.ca_file = target.base.ca_file;
        std::optional<ice::rt::Runtime> runtime;
        try {
            runtime.emplace();
        } catch (const std::system_error&) {
            return tl::unexpected(std::string(kRuntimeFailureText));
        }
        env.ice_factory =
            media::make_agent_ice_factory(*runtime, job.settings.agent ? *job.settings.agent : media::AgentSettings{});
        auto& io = *static_cast<asio::io_context*>(runtime->native_io());
        bool done = false;
        asio::co_spawn(io, webrtc_call::run_webrtc_session(std::move(in), env), [&](std::exception_ptr e, Status s) {
            if (e) failure = e;
            else result.emplace(std::move(s));
            done = true;
        });
        while (!done) runtime->run_for(50ms);
    }
    if (job.flags.running) job.flags.running->store(false);
    pool.join();
    if (failure) std::rethrow_exception(failure);
    if (!result) return tl::unexpected(std::string(kRuntimeFailureText));
    if (!*result) return tl::unexpected(result->error().message());
    return {};
}

}  // namespace quoralin::backend
