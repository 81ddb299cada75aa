#pragma once
// The threads of a call and the closures that bring its end back to the GUI thread.
#include <QString>

#include "quoralin/backend/call_tasks.hpp"

class ChatBackend;

namespace quoralin::backend {

// What a call worker hands to its result closure.
struct CallOutcome {
    QString phase;
    QString detail;
    QString status;
    bool operator==(const CallOutcome&) const = default;
};

// The caller's outcome depends on whether the media ever connected; the callee's does not.
CallOutcome caller_outcome(const CallTaskResult& result, bool connected);
CallOutcome answerer_outcome(const CallTaskResult& result);

// Detached threads. The caller's and the callee's post their outcome; the control worker
// posts nothing and drops its result.
void spawn_toggle_call_worker(ChatBackend& backend, CallJob job);
void spawn_answer_call_worker(ChatBackend& backend, CallJob job);
void spawn_end_call_worker(CallJob job, records::CallControlAction action);
// The same for a call of this conversation's peer device, from the GUI thread; nothing when the
// session values or the peer device are missing.
void spawn_call_control(ChatBackend& backend, const records::CallOfferContent& key, records::CallControlAction action);

// GUI thread: the call is torn down and the outcome shown; the caller's side also reloads.
void apply_toggle_call_result(ChatBackend& backend, const CallOutcome& outcome);
void apply_answer_call_result(ChatBackend& backend, const CallOutcome& outcome);

}  // namespace quoralin::backend
