// Window visibility, server check, activation and sync control.
#include <boost/asio/awaitable.hpp>

#include <utility>

#include <quoralin/transfer/uploads.hpp>
#include <quoralin/service/activation.hpp>
#include <quoralin/credentials/credentials.hpp>
#include <quoralin/platform/app_log.hpp>

#include "session/session_operations.hpp"
#include "media/media_operations.hpp"
#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/desktop_toast.hpp"
#include "bridge/operations_common.hpp"
#include "quoralin/backend/store_text.hpp"
#include "quoralin/backend/sync_control.hpp"
#include "quoralin/backend/text_rules.hpp"
#include "quoralin/backend/user_texts.hpp"
#include "quoralin/backend/worker_runtime.hpp"

namespace quoralin::backend {
namespace {

namespace asio = boost::asio;

struct ActivationJob {
    std::string display_name;  // as entered
    std::string invite;        // as entered
    std::optional<store::ClientStore> store;
    std::shared_ptr<platform::CredentialStore> credentials;
};

void apply_check_server_result(ChatBackend& backend, const OperationResult<bool>& reachable) {
    const bool up = reachable && *reachable;
    backend.setOnline(up);
    // A store that could not be opened stays the line's news: a reachable server changes nothing about it.
    if (!backend.state().session.store_failure.isEmpty()) return;
    backend.setStatus(up ? QStringLiteral("Сервер подключён") : QStringLiteral("Сервер недоступен"));
}

// Ends an activation attempt on the GUI thread, whether the coroutine finished or its runtime
// failed. The in-flight mark and the busy flag are cleared first, so that a failure leaves the
// user able to try again.
void apply_activation_result(ChatBackend& backend, OperationResult<client_core::ActivationOutcome> outcome) {
    backend.state_mut().session.in_flight.activation = false;
    backend.setBusy(false);
    if (!outcome) {
        backend.setStatus(from_utf8(outcome.error()));
        return;
    }
    auto& state = backend.state_mut();
    state.session.access_token = from_utf8(outcome->response.access_token);
    std::optional<QString> key_failure;
    // Cleared before loading, so that a failed load cannot leave an earlier key in use with the
    // new device.
    state.session.e2ee_key.reset();
    if (!state.session.credentials) state.session.credentials = backend.services().make_credential_store();
    // A missing key does not undo the activation: the device counts as activated with E2EE not
    // ready, and start_sync stops at its own key check.
    if (auto key = client_core::load_or_create_e2ee_pickle_key(*state.session.credentials)) state.session.e2ee_key = *key;
    else key_failure = from_utf8(failure_text(key.error()));
    backend.setE2ee_ready(state.session.e2ee_key.has_value());
    backend.setDevice_id(from_utf8(outcome->response.device_id.to_string()));
    backend.setDisplay_name(from_utf8(outcome->display_name));
    backend.setActivated(true);
    backend.setOnline(true);
    if (key_failure) backend.setStatus(*key_failure);
    else if (outcome->warning) backend.setStatus(from_utf8(failure_text(*outcome->warning)));
    if (outcome->warning) platform::log_line("activated, but not all of it stored: " + client_core::describe(*outcome->warning));
    else backend.setStatus(QStringLiteral("Устройство активировано · запускается E2EE"));
    reload_models(backend);
    // Last, because start_sync reads the token, key and device id stored above and returns early
    // without them.
    start_sync(backend);
}

}  // namespace

// Runs on the sync worker's thread and returns when run_sync_worker does. It copies the job into
// the loop's configuration and turns the loop's news into closures posted to the GUI queue, where
// the apply functions change the ChatBackend. The callbacks refer to job.queue and to the local
// pass, so none may be called after this function returns.
void run_service_sync_loop(SyncJob& job) {
    client_core::SyncConfig config;
    config.store = job.store;
    config.target = job.services->target();
    config.credentials = job.credentials;
    config.access_token = job.access_token;
    config.device_id = job.device_id;
    config.pickle_key = job.e2ee_key;
    config.app_visible = job.app_visible;
    config.control = job.control;
    // Every pass uploads staged media through the loop's own clients.
    config.upload_media = [in_flight = job.services->uploads_in_flight](const client_core::ServiceClient& general,
                                                                         const client_core::CryptoClient& crypto,
                                                                         std::int64_t now) {
        return client_core::upload_pending_media(client_core::MediaClient{&general, crypto, {}}, *in_flight, now, 8);
    };
    const GuiQueue& queue = job.queue;
    auto& on = config.callbacks;
    // Each pass flushes the outbox: from its start to its end it is one of the backend's flushes,
    // and a pass that ends in any other way ends it when the loop returns.
    std::optional<OutboxFlushes::Running> pass;
    on.pass_started = [&pass, flushes = job.services->outbox_flushes] {
        // Ends a pass still being counted before the new one starts, so at most one is held.
        pass.reset();
        pass.emplace(*flushes);
    };
    on.progress = [&queue, &pass](const client_core::PassStatus& status) {
        // The flush ends before the result is posted, so the GUI thread does not meet this pass as
        // still running when it handles the result.
        pass.reset();
        // The return value tells the loop whether the queue took the closure. Inside the closure
        // the revocation is applied after the progress, so that apply_sync_progress cannot
        // overwrite the status line behind it.
        return queue.post([text = from_utf8(pass_status_text(status)), online = status.online,
                           revoked = status.state == client_core::PassState::session_revoked](ChatBackend& b) {
                   apply_sync_progress(b, text, online);
                   if (revoked) apply_session_revoked(b);
               }) == GuiQueuePostResult::Posted;
    };
    on.e2ee_ready = [&queue] { queue.post([](ChatBackend& b) { apply_e2ee_ready(b); }); };
    on.e2ee_init_failed = [&queue] { queue.post([](ChatBackend& b) { apply_e2ee_init_failed(b); }); };
    on.device_trust_unavailable = [&queue] { queue.post([](ChatBackend& b) { apply_device_trust_unavailable(b); }); };
    on.account_devices = [&queue](const std::vector<records::AccountDevice>& devices) {
        queue.post([devices](ChatBackend& b) { apply_account_devices_fetched(b, devices); });
    };
    on.stopped = [&queue](const client_core::RefreshFailure& why) {
        if (why.credentials) platform::log_line("sync stopped: " + client_core::describe(why));
        // The server answered the refresh with a refusal of the device's credentials: revoked.
        const bool revoked = !why.credentials && why.kind == ErrorKind::unauthorised;
        // Stopping is applied first, then the revocation, which may replace the text on the status
        // line.
        queue.post([text = from_utf8(failure_text(why)), revoked](ChatBackend& b) {
            apply_sync_stopped(b, text);
            if (revoked) apply_session_revoked(b);
        });
    };
    on.restart_with_token = [&queue](const std::string& token) {
        queue.post([token = from_utf8(token)](ChatBackend& b) { restart_sync_with_token(b, token); });
    };
    // The loop has applied the notification switches and the preview switch already.
    on.notify = [&queue, sink = job.services->toast_sink](const client_core::SyncNotice& notice) {
        // Worded on the GUI thread, where the chosen language is.
        const bool typed = notice.text && notice.text->kind == client_core::store::Shown::text;
        queue.post([sink, title = title_text(notice.title), text = notice_text(notice.text), is_call = notice.is_call,
                    typed, sound = from_utf8(notice.sound)](ChatBackend& b) {
            spawn_incoming_call_toast(sink, title, text, is_call, b.state().preferences.language.toStdString(), typed);
            play_ui_sound(b, sound);
        });
    };
    client_core::run_sync_worker(std::move(config));
}

void set_app_visible(ChatBackend& backend, bool visible) {
    auto& state = backend.state_mut();
    state.sync.app_visible = visible;
    // The running loop holds this same shared flag through its SyncJob, so it sees the change
    // without a restart.
    state.sync.app_visible_shared->store(visible);
}

// Starts one sync loop on its own worker. A call while one runs returns at once, and a missing
// token, store or valid device id ends the call without a word; only a missing E2EE key is told on
// the status line. Callers can therefore call it on a change without checking first.
void start_sync(ChatBackend& backend) {
    auto& state = backend.state_mut();
    if (state.sync.sync_running) return;
    if (!state.session.access_token || !state.store) return;
    if (!state.session.e2ee_key) {
        backend.setStatus(QStringLiteral("Хранилище E2EE недоступно"));
        return;
    }
    const auto device = parse_store_uuid(QStringView(state.session.device_id));
    if (!device) return;
    state.sync.sync_running = true;
    // Numbers this loop, so that the end of an older one can be told from it in apply_sync_ended.
    const std::uint64_t run = ++state.sync.sync_run;
    if (!state.session.credentials) state.session.credentials = backend.services().make_credential_store();
    auto control = std::make_shared<client_core::SyncControl>();
    state.sync.handle.adopt(control);
    // The job holds its own copies and shared pointers; the loop works from them and reaches the
    // ChatBackend only through the queue.
    SyncJob job{to_utf8(*state.session.access_token), *state.store, *device, *state.session.e2ee_key, state.sync.app_visible_shared,
                state.session.credentials, control, backend.qt_thread(), backend.shared_services()};
    auto ended = [run](ChatBackend& b) { apply_sync_ended(b, run); };
    spawn_worker(
        backend.qt_thread(),
        [job = std::move(job), ended](GuiQueue& queue) mutable {
            // Without a runner installed the worker does no work and just posts its end, which
            // clears sync_running again.
            if (const SyncLoopRunner& runner = job.services->sync_runner) runner(job);
            job.queue.drop();
            queue.post(ended);
        },
        ended);
}

void apply_sync_progress(ChatBackend& backend, const QString& text, bool online) {
    // An online pass clears the revoked mark, so a later refusal is reported as new. An offline
    // pass proves nothing and leaves it.
    if (online) backend.setSession_revoked(false);
    backend.setOnline(online);
    backend.setStatus(text);
    reload_models(backend);
}

void apply_sync_stopped(ChatBackend& backend, const QString& text) {
    // Cleared here, before the loop's own end arrives, so that start_sync can run at once; that
    // later end is ignored if a new run has begun.
    backend.state_mut().sync.sync_running = false;
    backend.setOnline(false);
    backend.setStatus(text);
}

void apply_session_revoked(ChatBackend& backend) {
    backend.setOnline(false);
    // Told once: later passes that meet the same refusal only keep the status line.
    if (backend.state().session.session_revoked) {
        backend.setStatus(QStringLiteral("Сессия отозвана"));
        return;
    }
    backend.setSession_revoked(true);
    backend.report_failure(QStringLiteral("Сессия отозвана"));
}

// Called for a loop that asks to be replaced. The flag has to go down first or start_sync would
// return at once; the old loop's end still arrives later and is sorted out by its run number.
void restart_sync_with_token(ChatBackend& backend, const QString& token) {
    auto& state = backend.state_mut();
    state.session.access_token = token;
    state.sync.sync_running = false;
    start_sync(backend);
}

void apply_device_trust_unavailable(ChatBackend& backend) {
    backend.setDevice_trust_state(QStringLiteral("unavailable"));
    backend.setOnline(false);
}

void apply_e2ee_init_failed(ChatBackend& backend) {
    backend.setE2ee_ready(false);
    backend.setStatus(QStringLiteral("Не удалось инициализировать E2EE"));
}

void apply_e2ee_ready(ChatBackend& backend) {
    backend.setE2ee_ready(true);
    backend.setStatus(QStringLiteral("E2EE активировано"));
}

// A loop that ended for any reason can be started again; the interface calls start_sync on
// every activation change and the closures above call it themselves.
void apply_sync_ended(ChatBackend& backend, std::uint64_t run) {
    auto& state = backend.state_mut();
    // Suppose run 1 is replaced by run 2 before its end arrives. Then sync_run is 2, the end
    // carries 1, and the flag stays set for the loop that is still running.
    if (state.sync.sync_run == run) state.sync.sync_running = false;
}

// The target is read on the GUI thread and captured for the coroutine. A finished check and a
// runtime failure both end in apply_check_server_result, so the online flag is set either way.
void check_server(ChatBackend& backend) {
    spawn_operation<bool>(
        backend.qt_thread(), backend.services().worker_runtime,
        [target = backend.services().target()](WorkerRuntime&) -> asio::awaitable<OperationResult<bool>> {
            auto reachable = co_await client_core::check_server(target);
            if (!reachable) co_return tl::unexpected(reachable.error().message());
            co_return *reachable;
        },
        [](ChatBackend& b, OperationResult<bool> result) { apply_check_server_result(b, result); },
        [](ChatBackend& b) { apply_check_server_result(b, tl::unexpected(std::string(kRuntimeFailureText))); });
}

void activate(ChatBackend& backend, const QString& invite, const QString& display_name) {
    // One attempt at a time: both marks are set below before the work starts and cleared in
    // apply_activation_result.
    if (backend.state().session.busy || backend.state().session.in_flight.activation) return;
    // Trimming is for this test alone; the job carries the text as entered, spaces included.
    if (trimmed_text(invite).isEmpty() || trimmed_text(display_name).isEmpty()) {
        backend.setStatus(QStringLiteral("Введите приглашение и имя"));
        return;
    }
    // A new device would replace the session of the account the unreadable store holds.
    if (!backend.state().session.store_failure.isEmpty()) {
        backend.report_failure(backend.state().session.store_failure);
        return;
    }
    backend.state_mut().session.in_flight.activation = true;
    backend.setBusy(true);
    backend.setStatus(QStringLiteral("Активируем устройство…"));
    auto& state = backend.state_mut();
    // Made on first need and then kept in the session, so activation, key loading and sync share
    // one credential store.
    if (!state.session.credentials) state.session.credentials = backend.services().make_credential_store();
    ActivationJob job{to_utf8(display_name), to_utf8(invite), state.store, state.session.credentials};
    using Outcome = client_core::ActivationOutcome;
    spawn_operation<Outcome>(
        backend.qt_thread(), backend.services().worker_runtime,
        [job = std::move(job), target = backend.services().target()](
            WorkerRuntime&) -> asio::awaitable<OperationResult<Outcome>> {
            // The coroutine reads job and target from the lambda object, so that object must live
            // until this await is over.
            auto outcome = co_await client_core::activate_device(target, *job.credentials, job.display_name,
                                                             job.invite, job.store);
            if (!outcome) {
                platform::log_line("activation failed: " + client_core::describe(outcome.error()));
                co_return tl::unexpected(failure_text(outcome.error()));
            }
            co_return std::move(*outcome);
        },
        [](ChatBackend& b, OperationResult<Outcome> outcome) { apply_activation_result(b, std::move(outcome)); },
        [](ChatBackend& b) { apply_activation_result(b, tl::unexpected(std::string(kRuntimeFailureText))); });
}

}  // namespace quoralin::backend
