#include "quoralin/backend/call_workers.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include <quoralin/platform/app_log.hpp>
#include <quoralin/store/messages.hpp>

#include <quoralin/webrtc_call/call_errors.hpp>

#include "quoralin/backend/chat_backend.hpp"
#include "quoralin/backend/ice_log.hpp"
#include "quoralin/backend/model_reload.hpp"
#include "quoralin/backend/store_text.hpp"
#include "quoralin/backend/worker.hpp"

namespace quoralin::backend {
namespace {

CallOutcome failure_outcome(const std::string& text) {
    const auto classified = webrtc_call::classify_call_error(text);
    return {from_utf8(classified.code), from_utf8(classified.message), QStringLiteral("Ошибка звонка: ") + from_utf8(text)};
}

const CallOutcome& closed_outcome() {
    static const CallOutcome o{QStringLiteral("ended"), QStringLiteral("Защищённый аудиоканал закрыт"),
                               QStringLiteral("Звонок завершён")};
    return o;
}

// The call's thread: the task to its end, then the outcome to the GUI thread.
template <typename Task, typename Apply>
void spawn_call_thread(ChatBackend& backend, Task task, Apply apply) {
    spawn_worker(
        backend.qt_thread(),
        [task = std::move(task), apply](GuiQueue& queue) mutable {
            CallOutcome outcome = task();
            queue.post([apply, outcome = std::move(outcome)](ChatBackend& b) { apply(b, outcome); });
        },
        [apply](ChatBackend& b) { apply(b, failure_outcome(kCallPanicText)); });
}

// An answered call whose audio never connected: this device keeps that, for its timeline and
// list, since the hang-up both sides store says only that the call ended.
void remember_if_unconnected(ChatBackend& backend) {
    const auto& state = backend.state();
    if (!state.call.call_answered || flag_value(state.call.call_flags.call_connected) || !state.call.active_call ||
        !state.store)
        return;
    const store::Uuid call_id = state.call.active_call->call_id;
    if (auto kept = store::record_unconnected_call(*state.store, call_id, now_epoch_ms()); !kept) {
        platform::log_line("cannot keep the call that never connected: " + kept.error().full());
        return;
    }
    auto& known = backend.state_mut().call.unconnected_calls;
    if (std::find(known.begin(), known.end(), call_id) == known.end()) known.push_back(call_id);
}

void tear_down(ChatBackend& backend, const CallOutcome& outcome, bool failed) {
    auto& state = backend.state_mut();
    remember_if_unconnected(backend);
    // A failed call's repeated agent warnings end with it: their count goes to the log now.
    flush_ice_log();
    state.call.call_answered = false;
    state.call.call_flags = CallSharedFlags{};
    state.call.active_call.reset();
    state.call.call_peer_device_id.reset();
    backend.setCall_active(false);
    backend.setCall_muted(false);
    backend.setCall_peer_speaking(false);
    backend.setCall_peer_muted(false);
    backend.setCall_state(QStringLiteral("Нет активного звонка"));
    backend.setCall_phase(outcome.phase);
    backend.setCall_detail(outcome.detail);
    // The call layer hides now; a call that did not work is told where the person looks next.
    if (failed) backend.report_failure(outcome.status);
    else backend.setStatus(outcome.status);
}

struct ToldOutcome {
    CallOutcome outcome;
    bool failed;
};

// A session that ended on its own without ever connecting can only say "no answer" (caller) or
// "closed" (answerer). What the poll already showed is the reason kept: once answered, a media
// path that never came up; on the caller's side also the peer's decline or hang-up, or the
// minute that passed. A call this side hung up itself is no failure.
ToldOutcome told_outcome(const ChatBackend& backend, const CallOutcome& outcome, bool caller) {
    const QString& phase = backend.getCall_phase();
    const bool errored = outcome.phase == u"privacy_error" || outcome.phase == u"network_error";
    if (errored) return {outcome, true};
    if (flag_value(backend.state().call.call_flags.call_connected) || phase == u"ending") return {outcome, false};
    if (phase == u"connecting") {
        const QString text = QString::fromUtf8(kNoMediaPathText);
        return {{QStringLiteral("network_error"), text, text}, true};
    }
    if (!caller) return {outcome, false};
    if (phase == u"declined") return {{phase, backend.getCall_detail(), backend.getCall_state()}, true};
    if (phase == u"missed") return {{phase, backend.getCall_detail(), backend.getCall_detail()}, true};
    if (phase == u"ended") return {{phase, backend.getCall_detail(), backend.getCall_state()}, false};
    return {outcome, false};
}

// An answered call that failed is over for the peer as well: without a hang-up both
// timelines would keep it as accepted. Nobody pressed hang-up, so nothing else sends one.
void close_failed_call(ChatBackend& backend) {
    if (const auto& call = backend.state().call.active_call)
        spawn_call_control(backend, *call, records::CallControlAction::hangup);
}

}  // namespace

CallOutcome caller_outcome(const CallTaskResult& result, bool connected) {
    if (!result) return failure_outcome(result.error());
    if (connected) return closed_outcome();
    return {QStringLiteral("missed"), QStringLiteral("Собеседник не ответил или недоступен"),
            QStringLiteral("Не удалось дозвониться")};
}

CallOutcome answerer_outcome(const CallTaskResult& result) {
    if (!result) return failure_outcome(result.error());
    return closed_outcome();
}

void spawn_toggle_call_worker(ChatBackend& backend, CallJob job) {
    // A handle of its own: the session lets go of its flags when it ends.
    CallFlag connected = job.flags.call_connected;
    spawn_call_thread(
        backend,
        [job = std::move(job), connected]() mutable {
            CallTaskResult result = run_contained([&] { return start_call_task(job); });
            job.flags = CallSharedFlags{};
            return caller_outcome(result, flag_value(connected));
        },
        apply_toggle_call_result);
}

void spawn_answer_call_worker(ChatBackend& backend, CallJob job) {
    spawn_call_thread(
        backend,
        [job = std::move(job)]() mutable {
            CallTaskResult result = run_contained([&] { return answer_call_task(job); });
            job.flags = CallSharedFlags{};
            return answerer_outcome(result);
        },
        apply_answer_call_result);
}

void spawn_end_call_worker(CallJob job, records::CallControlAction action) {
    // Fire and forget: the peer also learns of the end from the session or its time-outs.
    auto entry = [ticket = BackgroundThreadTicket(), job = std::move(job), action] {
        (void)run_contained([&] { return send_call_control_event(job, action); });
    };
    try {
        std::thread(std::move(entry)).detach();
    } catch (const std::system_error&) {
        fatal_spawn_failure();
    }
}

void apply_toggle_call_result(ChatBackend& backend, const CallOutcome& outcome) {
    const QString& phase = backend.getCall_phase();
    const bool answered = phase == u"connecting" || phase == u"connected";
    const ToldOutcome told = told_outcome(backend, outcome, true);
    if (told.failed && answered) close_failed_call(backend);
    tear_down(backend, told.outcome, told.failed);
    reload_models(backend);
}

void apply_answer_call_result(ChatBackend& backend, const CallOutcome& outcome) {
    const ToldOutcome told = told_outcome(backend, outcome, false);
    if (told.failed) close_failed_call(backend);
    tear_down(backend, told.outcome, told.failed);
}

}  // namespace quoralin::backend
