// The call's tasks around its media session, and the delivery of its events: encrypted for the
// peer device alone after the conversation's verified roster has been checked, then flushed.
#include "quoralin/backend/call_tasks.hpp"

#include <chrono>
#include <limits>
#include <span>

#include <quoralin/crypto/outgoing.hpp>
#include <quoralin/crypto/publication.hpp>
#include <quoralin/records/json.hpp>

#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/message_send.hpp"
#include "bridge/worker_crypto.hpp"

namespace quoralin::backend {
namespace {

tl::unexpected<std::string> failed(const Error& error) { return tl::unexpected(error.message()); }

// Milliseconds since the epoch; 0 before it or past the 64-bit range.
std::int64_t event_time_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    if (ms < 0 || ms > std::numeric_limits<std::int64_t>::max()) return 0;
    return static_cast<std::int64_t>(ms);
}

}  // namespace

CallTaskResult deliver_call_event(const CallJob& job, std::string_view kind, const std::string& content) {
    auto crypto =
        open_worker_crypto(job.services->target(), job.store, job.access_token, job.own_device_id, job.e2ee_key);
    if (!crypto) return failed(crypto.error().error);
    if (auto published = client_core::ensure_identity_published(crypto->device.client); !published)
        return failed(published.error());

    const std::int64_t now_ms = event_time_ms();
    const auto event_id = client_core::store::Uuid::random_v4();
    const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    if (auto queued = client_core::select_direct_peer(crypto->device.client, job.peer_device_id, job.call_key.conversation_id,
                                                      event_id, kind, body, now_ms);
        !queued)
        return failed(queued.error());

    // A flush that ran counts as delivery: what it left queued goes out with the next ones.
    const MessageSendJob flush{job.store, job.access_token, job.own_device_id, job.e2ee_key, now_ms, event_id,
                               job.services};
    if (auto flushed = run_flush_step(flush); !flushed) return tl::unexpected(flushed.error().message);
    return {};
}

CallTaskResult start_call_task(const CallJob& job) {
    const CallSteps& steps = job.services->call_steps;
    auto content = records::write(job.call_key);
    if (!content) return failed(content.error());
    if (auto sent = steps.deliver(job, "call_offer", *content); !sent) return sent;
    return steps.run_session(job, true);
}

CallTaskResult answer_call_task(const CallJob& job) {
    if (auto sent = send_call_control_event(job, records::CallControlAction::answer); !sent) return sent;
    return job.services->call_steps.run_session(job, false);
}

CallTaskResult send_call_control_event(const CallJob& job, records::CallControlAction action) {
    const records::CallControlContent control{1, job.call_key.call_id, job.call_key.conversation_id, action};
    auto content = records::write(control);
    if (!content) return failed(content.error());
    return job.services->call_steps.deliver(job, records::content_kind_of(action), *content);
}

CallTaskResult run_contained(const std::function<CallTaskResult()>& task) {
    try {
        return task();
    } catch (...) {
        return tl::unexpected(std::string(kCallPanicText));
    }
}

}  // namespace quoralin::backend
