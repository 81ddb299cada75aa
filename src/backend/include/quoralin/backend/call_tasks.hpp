#pragma once
// The worker side of a call: delivering its end-to-end encrypted invitation and control events,
// and running its media session. Each step blocks the call's own thread until it is done.
// Tests give their own steps in place of the server and the media stack.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <quoralin/common/result.hpp>

#include <quoralin/records/calls.hpp>
#include <quoralin/store/client_store.hpp>
#include <quoralin/store/types.hpp>

#include "quoralin/backend/call_state.hpp"

namespace quoralin::backend {

struct BackendServices;

// A task's outcome: success, or the failing step's own text.
using CallTaskResult = Result<void, std::string>;

inline constexpr const char* kCallPanicText = "Медиасессия аварийно остановлена";

struct CallJob {
    client_core::store::ClientStore store{{}, {}};
    std::string access_token;
    records::CallOfferContent call_key;  // its conversation is the call's
    CallSharedFlags flags;
    client_core::store::Uuid own_device_id;
    std::array<std::uint8_t, 32> e2ee_key{};
    client_core::store::Uuid peer_device_id;
    CallSettings settings;
    std::shared_ptr<const BackendServices> services;
};

struct CallSteps {
    // Encrypts an event of `kind` with the compact JSON `content` for the job's peer device in
    // the call's conversation, queues it and flushes the outbox.
    std::function<CallTaskResult(const CallJob&, std::string_view kind, const std::string& content)> deliver;
    // Runs the media session to its end; it always leaves `running` clear.
    std::function<CallTaskResult(const CallJob&, bool initiator)> run_session;
};
// The built-in steps (BackendServices::call_steps by default).
CallTaskResult deliver_call_event(const CallJob& job, std::string_view kind, const std::string& content);
CallTaskResult run_platform_call_session(const CallJob& job, bool initiator);

// The caller's task: the invitation (the key record itself), then the session as initiator.
CallTaskResult start_call_task(const CallJob& job);
// The callee's task: "call_answer", then the session as answerer; no session when the answer
// could not be delivered.
CallTaskResult answer_call_task(const CallJob& job);
// One control event of the kind the action names.
CallTaskResult send_call_control_event(const CallJob& job, records::CallControlAction action);

// Runs a task, turning an escaped exception into the panic text.
CallTaskResult run_contained(const std::function<CallTaskResult()>& task);

}  // namespace quoralin::backend
