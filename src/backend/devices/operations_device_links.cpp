// Device linking up to the eight words: the issuer's begin, refresh and cancel, and the
// target's connect and cancel. Each network step runs on its own operation thread.
#include <boost/asio/awaitable.hpp>

#include <algorithm>

#include <quoralin/multi_device/link_flows.hpp>
#include <quoralin/credentials/credentials.hpp>

#include "devices/device_operations.hpp"
#include "session/consent_gate.hpp"
#include "quoralin/backend/credential_source.hpp"
#include "devices/link_operations.hpp"
#include "bridge/operations_common.hpp"
#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/store_text.hpp"
#include "quoralin/backend/text_rules.hpp"
#include "quoralin/backend/user_texts.hpp"
#include "quoralin/backend/worker_runtime.hpp"

namespace quoralin::backend {
namespace {

namespace asio = boost::asio;
namespace md = multi_device;

// Counted in code points, while the limit below counts UTF-8 bytes, and a name must meet both. 80
// Latin letters take 80 bytes and pass; 50 Cyrillic letters take 100 bytes and are refused
// although they are well under 80 characters.
constexpr qsizetype kMaxDeviceNameChars = 80;
// The local account keeps at most this many bytes of a name.
constexpr std::size_t kMaxDeviceNameBytes = 96;
// The issuing device's status when the account already has as many active devices as it may.
constexpr const char* kIssuerLimitText =
    "У аккаунта уже два активных устройства — это предел. Деактивируйте одно из них, чтобы подключить новое";


// A status answer may replace the state only while it is one of these. sas_pending, approving and
// cancelling are not among them, so an answer that arrives during those steps cannot undo them.
bool is_polled_state(const QString& state) {
    return state == u"pending" || state == u"claimed" || state == u"approved" || state == u"key_setup";
}

// Runs on the GUI thread while the begin operation is still under way, so the code can be shown
// before that operation ends. The link kept here is what refresh, cancel and approval work on, and
// its link_id is what the final result of the begin is matched against.
void apply_device_link_pending(ChatBackend& backend, md::PendingDeviceLink pending) {
    backend.setDevice_link_code(from_utf8(pending.code));
    backend.state_mut().devices.pending_device_link = std::move(pending);
    backend.setDevice_link_state(QStringLiteral("pending"));
}

// A dead code is of no use: it goes, and the section says why.
void clear_expired_link(ChatBackend& backend) {
    auto& state = backend.state_mut();
    state.devices.pending_device_link.reset();
    state.devices.issuer_link.reset();
    backend.setDevice_link_code(QString());
    backend.setDevice_link_sas(QString());
}

// Ends a begin operation. A failure counts only if its number is still the newest: when begin 1
// fails after begin 2 has started, 1 differs from 2 and nothing changes. A success is matched by
// link_id instead; it brings the words to compare and the session that approve_device_link later
// takes.
void apply_begin_device_link_result(ChatBackend& backend, std::uint64_t begin, OperationResult<md::IssuerLinkResult> result) {
    auto& state = backend.state_mut();
    if (!result) {
        // A link begun before the newest one is no longer shown: its end changes nothing.
        if (begin != state.devices.device_link_begin) return;
        // The devices popup words the state in the window's language; the worker's text (often
        // the server's English) stays in the status only, but for the refusal at the limit,
        // which the status line says as a sentence.
        const QString text = from_utf8(result.error());
        // The worker's text is searched without regard to case. One with "limit" gives the fixed
        // status sentence and device_limit_reached, one with "expired" drops the kept link, and
        // the rest ends as error with the text itself in the status.
        const bool limit = text.contains(u"limit", Qt::CaseInsensitive);
        backend.setStatus(limit ? QString::fromUtf8(kIssuerLimitText) : text);
        if (text.contains(u"expired", Qt::CaseInsensitive)) {
            clear_expired_link(backend);
            backend.setDevice_link_state(QStringLiteral("expired"));
            return;
        }
        // The one refusal the user can act on (deactivate a device) has a state of its own.
        backend.setDevice_link_state(limit ? QStringLiteral("device_limit_reached") : QStringLiteral("error"));
        return;
    }
    // An older begin that finishes late must not take over the link that is kept now.
    if (!state.devices.pending_device_link || state.devices.pending_device_link->link_id != result->pending.link_id) return;
    // The words must be read before the next line moves the session away.
    backend.setDevice_link_sas(from_utf8(result->session.sas));
    state.devices.issuer_link = std::move(result->session);
    // A retry state belongs to the approval of an earlier session and must not be used with this
    // new one.
    state.devices.approval_retry.reset();
    backend.setDevice_link_state(QStringLiteral("sas_pending"));
}

void apply_refresh_device_link_result(ChatBackend& backend, OperationResult<records::DeviceLinkSummary> result) {
    // A refresh that was under way when the handshake or the user moved the state on is stale.
    if (!is_polled_state(backend.state().devices.device_link_state)) return;
    if (!result) {
        backend.setDevice_link_state(QStringLiteral("status_unknown"));
        return;
    }
    // The word of the server's record becomes the state as it is. With "expired" the kept link
    // goes first. With "consumed" the link has done its work: once the pending link is dropped,
    // later refresh and cancel calls return at once, and the device list is fetched anew so that
    // it can include the joined device.
    const QString status = from_utf8(records::to_string(result->state));
    if (status == u"expired") clear_expired_link(backend);
    backend.setDevice_link_state(status);
    if (status == u"consumed") {
        backend.state_mut().devices.pending_device_link.reset();
        backend.setDevice_link_code(QString());
        backend.report_success(QStringLiteral("Устройство подключено"));
        refresh_account_devices(backend);
    }
}

// Only a confirmed cancel forgets the link. After a failure the pending link and its session stay,
// so cancel_device_link can be called again and still finds the link_id it needs.
void apply_cancel_device_link_result(ChatBackend& backend, OperationResult<bool> result) {
    if (!result) {
        backend.setDevice_link_state(QStringLiteral("status_unknown"));
        return;
    }
    auto& state = backend.state_mut();
    state.devices.pending_device_link.reset();
    state.devices.issuer_link.reset();
    backend.setDevice_link_code(QString());
    backend.setDevice_link_sas(QString());
    backend.setDevice_link_state(QStringLiteral("cancelled"));
}

// Both end callbacks of connect_existing_account come here, so busy is cleared after a success, a
// failed handshake and a runtime failure alike. Success only shows the words and keeps the link
// for confirm_existing_account_sas; the account is not activated yet.
void apply_connect_existing_account_result(ChatBackend& backend, OperationResult<md::PendingTargetLink> result) {
    backend.setBusy(false);
    if (!result) {
        backend.setTarget_link_state(QStringLiteral("error"));
        backend.report_failure(from_utf8(link_failure_text(result.error())));
        return;
    }
    backend.setTarget_link_sas(from_utf8(result->session.sas));
    backend.state_mut().devices.target_link = std::move(*result);
    backend.setTarget_link_state(QStringLiteral("sas_ready"));
    backend.setStatus(QStringLiteral("Сверьте слова на обоих устройствах"));
}

// Copies of what a status or cancel request needs, taken on the GUI thread so that the worker does
// not read the backend's state.
struct LinkSessionJob {
    store::ClientStore store;
    std::string access_token;
    device_trust::Uuid device_id{};
    device_trust::Uuid link_id{};
};

// Builds a transport and a session for one request and passes on the error of whichever step
// fails. Nothing is kept between requests, so each one uses the token that was held when its job
// was made.
Result<md::MultiDeviceSession> link_session(const LinkSessionJob& job, const client_core::ServiceTarget& target) {
    auto transport = md::make_https_transport(link_limits(target));
    if (!transport) return fail(std::move(transport.error()));
    return md::MultiDeviceSession::create(job.store, target.origin, job.access_token, job.device_id, *transport);
}

// Gives nothing when the store, the token, a device id that parses or the pending link is missing;
// refresh and cancel then return without touching the state. The encryption key is not asked for,
// because these two requests do not use it.
std::optional<LinkSessionJob> pending_link_job(const ChatBackend& backend) {
    const auto& state = backend.state();
    if (!has_store(backend) || !state.session.access_token || !parse_uuid_text(state.session.device_id) || !state.devices.pending_device_link)
        return std::nullopt;
    return LinkSessionJob{*state.store, to_utf8(*state.session.access_token), own_device(backend),
                          state.devices.pending_device_link->link_id};
}

}  // namespace

// Begin, approval and deactivation check this before they dereference the store, the token and the
// key. A new operation that reads these optionals needs the same check first.
bool session_ready(const ChatBackend& backend) {
    const auto& state = backend.state();
    return has_store(backend) && state.session.access_token && state.session.e2ee_key && parse_uuid_text(state.session.device_id);
}

// A timeout that the target leaves unset keeps the default of TransportLimits; the CA file is
// copied in either case.
md::TransportLimits link_limits(const client_core::ServiceTarget& target) {
    md::TransportLimits limits;
    limits.ca_file = target.base.ca_file;
    if (target.base.connect_timeout) limits.connect_timeout = *target.base.connect_timeout;
    if (target.base.request_timeout) limits.request_timeout = *target.base.request_timeout;
    return limits;
}

// The zero id is only a fallback: the operations that send this id check first that the device id
// parses.
device_trust::Uuid own_device(const ChatBackend& backend) {
    const auto id = parse_store_uuid(QStringView(backend.state().session.device_id));
    return id ? *id : device_trust::Uuid{};
}

// The order of the steps matters. A begin that is still creating is ignored before another prompt
// is shown, and the old code and words are cleared only after consent and the session check. The
// operation then reports twice: the pending link through on_pending, and at its end the session
// with the words or an error.
void begin_device_link(ChatBackend& backend, const QString& name, const QString& platform) {
    if (backend.state().devices.device_link_state == u"creating") return;
    if (auto consent = windows_hello_gate(backend.services(), "Подтвердите добавление доверенного устройства"); !consent) {
        backend.setDevice_link_state(QStringLiteral("presence_unavailable"));
        backend.report_failure(from_utf8(consent.error().message()));
        return;
    }
    if (!session_ready(backend)) {
        backend.setDevice_link_state(QStringLiteral("unavailable"));
        return;
    }
    backend.setDevice_link_state(QStringLiteral("creating"));
    backend.setDevice_link_code(QString());
    backend.setDevice_link_sas(QString());
    // Both end callbacks carry this number, which lets apply_begin_device_link_result ignore the
    // failure of a begin that a later one has replaced.
    const std::uint64_t begin = ++backend.state_mut().devices.device_link_begin;

    const auto& state = backend.state();
    const auto target = backend.services().target();
    // Everything taken from the state is copied here, on the GUI thread. The transport stays null
    // until the worker has made one and fills it in before the flow starts.
    md::IssuerLinkInput input{*state.store,
                              target.origin,
                              to_utf8(*state.session.access_token),
                              own_device(backend),
                              crypto::PickleKey(*state.session.e2ee_key),
                              to_utf8(name),
                              to_utf8(platform),
                              nullptr};
    // A queue handle of the worker's own for the report made midway; the one given to
    // spawn_operation serves the end result.
    GuiQueue progress = backend.qt_thread();
    spawn_operation<md::IssuerLinkResult>(
        backend.qt_thread(), backend.services().worker_runtime,
        [input = std::move(input), progress = std::move(progress), limits = link_limits(target)](
            WorkerRuntime&) mutable -> asio::awaitable<OperationResult<md::IssuerLinkResult>> {
            auto transport = md::make_https_transport(limits);
            if (!transport) co_return tl::unexpected(transport.error().message());
            input.transport = *transport;
            // Posts the link while the flow is still running and tells the flow whether the GUI
            // queue took it. The link is copied into the posted call, which may run after this
            // callback has returned. The queue is held by reference, so it has to stay in the
            // worker's closure for as long as the flow runs.
            input.on_pending = [&progress](const md::PendingDeviceLink& pending) {
                return progress.post([pending](ChatBackend& b) { apply_device_link_pending(b, pending); }) ==
                       GuiQueuePostResult::Posted;
            };
            auto result = md::run_issuer_begin_link(input);
            if (!result) co_return tl::unexpected(result.error().message());
            co_return std::move(*result);
        },
        [begin](ChatBackend& b, OperationResult<md::IssuerLinkResult> result) {
            apply_begin_device_link_result(b, begin, std::move(result));
        },
        [begin](ChatBackend& b) { apply_begin_device_link_result(b, begin, tl::unexpected(std::string(kRuntimeFailureText))); });
}

void refresh_device_link(ChatBackend& backend) {
    auto job = pending_link_job(backend);
    if (!job) return;
    // Errors of the session, of the request and of the runtime all arrive as text in the same
    // result type, so the apply function has a single failure path.
    spawn_operation<records::DeviceLinkSummary>(
        backend.qt_thread(), backend.services().worker_runtime,
        [job = std::move(*job), target = backend.services().target()](
            WorkerRuntime&) -> asio::awaitable<OperationResult<records::DeviceLinkSummary>> {
            auto session = link_session(job, target);
            if (!session) co_return tl::unexpected(session.error().message());
            auto summary = md::fetch_device_link(*session, job.link_id);
            if (!summary) co_return tl::unexpected(summary.error().message());
            co_return std::move(*summary);
        },
        [](ChatBackend& b, OperationResult<records::DeviceLinkSummary> r) { apply_refresh_device_link_result(b, std::move(r)); },
        [](ChatBackend& b) { apply_refresh_device_link_result(b, tl::unexpected(std::string(kRuntimeFailureText))); });
}

void cancel_device_link(ChatBackend& backend) {
    auto job = pending_link_job(backend);
    if (!job) return;
    // Set before the request starts. Since this is not a polled state, a refresh already on its
    // way cannot bring "pending" back in the meantime.
    backend.setDevice_link_state(QStringLiteral("cancelling"));
    spawn_operation<bool>(
        backend.qt_thread(), backend.services().worker_runtime,
        [job = std::move(*job), target = backend.services().target()](WorkerRuntime&) -> asio::awaitable<OperationResult<bool>> {
            auto session = link_session(job, target);
            if (!session) co_return tl::unexpected(session.error().message());
            if (auto done = md::cancel_device_link(*session, job.link_id); !done)
                co_return tl::unexpected(done.error().message());
            co_return true;
        },
        [](ChatBackend& b, OperationResult<bool> r) { apply_cancel_device_link_result(b, r); },
        [](ChatBackend& b) { apply_cancel_device_link_result(b, tl::unexpected(std::string(kRuntimeFailureText))); });
}

// The new device's side of linking. The checks that need no network come first, so a bad name, a
// broken code, a code from another origin or a missing store ends here with a message and without
// a request. The handshake then runs on a worker and ends with words to compare, which
// confirm_existing_account_sas acts on.
void connect_existing_account(ChatBackend& backend, const QString& manual_code, const QString& display_name) {
    if (backend.state().session.busy || backend.state().session.activated) return;
    const QString name = trimmed_text(display_name);
    const std::string name_bytes = to_utf8(name);
    // The account row keeps 96 bytes at most: refused here, before the link is used up.
    if (name.isEmpty() || name.toUcs4().size() > kMaxDeviceNameChars || name_bytes.size() > kMaxDeviceNameBytes) {
        backend.report_failure(QStringLiteral("Введите имя этого устройства"));
        return;
    }
    auto code = md::parse_manual_link_code(to_utf8(trimmed_text(manual_code)));
    if (!code) {
        backend.report_failure(QStringLiteral("Код подключения повреждён или неполный"));
        return;
    }
    const auto target = backend.services().target();
    // TargetConnectInput gets the code but no origin of its own, so this comparison is what ties
    // the handshake to the server this client is set up for.
    if (code->origin != target.origin) {
        backend.report_failure(QStringLiteral("Код выпущен другим сервером и не может быть использован"));
        return;
    }
    if (!has_store(backend)) {
        backend.report_failure(QStringLiteral("Локальное хранилище недоступно"));
        return;
    }
    backend.setBusy(true);
    backend.setTarget_link_state(QStringLiteral("handshake"));
    backend.setTarget_link_sas(QString());
    auto& state = backend.state_mut();
    // Made on first need and kept in the session, so that the confirming step uses the same store.
    if (!state.session.credentials) state.session.credentials = backend.services().make_credential_store();
    spawn_operation<md::PendingTargetLink>(
        backend.qt_thread(), backend.services().worker_runtime,
        [store = *state.store, credentials = state.session.credentials, code = std::move(*code), name = name_bytes,
         limits = link_limits(target)](WorkerRuntime&) -> asio::awaitable<OperationResult<md::PendingTargetLink>> {
            // The activated flag checked at the start lives in memory only. This reads the store
            // itself, so an account already saved there stops the link before the handshake.
            auto account = store::load_local_account(store);
            if (!account) co_return tl::unexpected(account.error().message());
            if (*account) co_return tl::unexpected(std::string(md::kAccountAlreadyActivated));
            // The key is created if there is none yet. The confirming step loads it again from the
            // same credential store, so both steps work with one key.
            auto key = client_core::load_or_create_e2ee_pickle_key(*credentials);
            if (!key) co_return tl::unexpected(failure_text(key.error()));
            md::TargetConnectInput input{store, code, name, crypto::PickleKey(*key), md::https_transport_factory(limits)};
            auto result = md::run_target_connect(input);
            if (!result) co_return tl::unexpected(result.error().message());
            co_return std::move(*result);
        },
        [](ChatBackend& b, OperationResult<md::PendingTargetLink> r) { apply_connect_existing_account_result(b, std::move(r)); },
        [](ChatBackend& b) {
            apply_connect_existing_account_result(b, tl::unexpected(std::string(kRuntimeFailureText)));
        });
}

// Purely local: no request is sent from here. With the link gone, confirm_existing_account_sas
// returns at once.
void cancel_existing_account_link(ChatBackend& backend) {
    backend.state_mut().devices.target_link.reset();
    backend.setTarget_link_state(QStringLiteral("idle"));
    backend.setTarget_link_sas(QString());
}

}  // namespace quoralin::backend
