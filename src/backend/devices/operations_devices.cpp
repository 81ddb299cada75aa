// Account devices and the steps of linking after the eight words: the issuer's approval, the
// new device's confirmation, the device list and deactivation. Without a store or a session
// every flow stops at its "unavailable" state.
#include <boost/asio/awaitable.hpp>

#include <algorithm>

#include <quoralin/records/json_writer.hpp>

#include <quoralin/credentials/credentials.hpp>
#include <quoralin/multi_device/link_admission.hpp>

#include "devices/device_operations.hpp"
#include "session/session_operations.hpp"
#include "session/consent_gate.hpp"
#include "quoralin/backend/credential_source.hpp"
#include "devices/link_operations.hpp"
#include "bridge/operations_common.hpp"
#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/store_text.hpp"
#include "quoralin/backend/sync_control.hpp"
#include "quoralin/backend/text_rules.hpp"
#include "quoralin/backend/user_texts.hpp"
#include "quoralin/backend/worker_runtime.hpp"

namespace quoralin::backend {
namespace {

namespace asio = boost::asio;
namespace md = multi_device;

using DeviceRows = std::vector<store::AccountDeviceRow>;

// Turns device records into the rows the state keeps. The workers call it before they hand over
// their result, so it must not depend on the backend's state.
DeviceRows device_rows(const std::vector<md::AccountDevice>& devices) {
    DeviceRows rows;
    for (const auto& d : devices)
        rows.push_back({d.device_id.to_string(), d.name, d.platform,
                        std::string(records::to_string(d.state)), d.added_at_ms, d.last_seen_at_ms,
                        d.current});
    return rows;
}

// The one place where the device list changes, used by refresh, deactivation and the list fetched
// elsewhere. It keeps the rows and the count property in step and decides whether the timeline
// must be read again.
void replace_devices(ChatBackend& backend, DeviceRows rows) {
    auto& state = backend.state_mut();
    const auto ids = [](const DeviceRows& list) {
        std::vector<std::string> out;
        for (const auto& d : list) out.push_back(d.device_id);
        std::sort(out.begin(), out.end());
        return out;
    };
    // Compared before the move below replaces the old rows. The ids are sorted, so order does not
    // matter: going from A, B to B, A reloads nothing, nor does a new name or state, while going
    // from A to A, B or back does reload.
    const bool other_devices = ids(rows) != ids(state.devices.account_devices);
    state.devices.account_devices = std::move(rows);
    // The property is an int, so the size is capped at INT32_MAX before the cast.
    backend.setAccount_device_count(static_cast<int>(std::min<std::size_t>(state.devices.account_devices.size(), INT32_MAX)));
    // The messages of a device new to the list are the account's own from now on: the rows held
    // are read again whole, not only what changed since.
    if (other_devices) {
        // The held page has to go before the reload, or the reload could build on the rows already
        // held.
        state.timeline.held_page.reset();
        reload_models(backend);
    }
}

// Marks a new device-list request; its answer is the one to apply until the next starts.
std::uint64_t start_device_list_request(ChatBackend& backend) {
    // Refreshes and deactivations share this one counter. If refresh 4 is running when a
    // deactivation takes number 5, the answer to 4 no longer matches and is dropped, so an older
    // list cannot overwrite the newer one.
    return ++backend.state_mut().devices.device_list_request;
}

bool is_newest_device_list_request(const ChatBackend& backend, std::uint64_t request) {
    return backend.state().devices.device_list_request == request;
}

// A failed refresh carries its device_trust_state word, chosen on the worker from the error's
// kind; a runtime that never started brings its own text instead, which counts as offline.
// The answer of a refresh that a newer refresh or deactivation overtook is dropped.
void apply_refresh_devices_result(ChatBackend& backend, std::uint64_t request, OperationResult<DeviceRows> result) {
    if (!is_newest_device_list_request(backend, request)) return;
    if (!result) {
        const QString word = from_utf8(result.error());
        // Only "fork" and "rollback" pass through as they are; any other text, the runtime's
        // included, is shown as "offline".
        backend.setDevice_trust_state(word == u"fork" || word == u"rollback" ? word : QStringLiteral("offline"));
        return;
    }
    replace_devices(backend, std::move(*result));
    backend.setDevice_trust_state(QStringLiteral("verified"));
}

// A failure is always told; the list and the trust state follow only the newest request.
void apply_deactivate_result(ChatBackend& backend, std::uint64_t request, OperationResult<DeviceRows> result) {
    // Looked up once, before the result is examined, because both outcomes depend on it.
    const bool newest = is_newest_device_list_request(backend, request);
    if (!result) {
        if (newest) backend.setDevice_trust_state(QStringLiteral("error"));
        backend.report_failure(from_utf8(result.error()));
        return;
    }
    // The request that came later sets the list and the trust state with its own answer.
    if (!newest) return;
    replace_devices(backend, std::move(*result));
    backend.setDevice_trust_state(QStringLiteral("verified"));
}

// Moved to the approval task and back, so a failure (the runtime's too) keeps both.
struct ApprovalCarry {
    // The worker gets this by reference for the approval, so after a failure it goes back to the
    // state as the approval left it.
    md::LinkNoiseSession session;
    std::optional<md::ApprovalRetryState> retry;
};

// Success leaves the issuer's session empty but does not touch the pending link, so
// refresh_device_link can go on asking from "key_setup" until the link is consumed.
void apply_approve_result(ChatBackend& backend, const std::shared_ptr<ApprovalCarry>& carry,
                          OperationResult<bool> result) {
    auto& state = backend.state_mut();
    if (result) {
        state.devices.approval_retry.reset();
        backend.setDevice_link_sas(QString());
        backend.setDevice_link_state(QStringLiteral("key_setup"));
        return;
    }
    // With the session back in place and the pending link never removed, approve_device_link can
    // be called again and finds what it requires, now with the retry state of the failed attempt.
    state.devices.issuer_link = std::move(carry->session);
    state.devices.approval_retry = std::move(carry->retry);
    backend.setDevice_link_state(QStringLiteral("error"));
    backend.report_failure(from_utf8(result.error()));
}

// The joined device together with the key the worker loaded, so the GUI thread can fill the
// session without going to the credential store.
struct Joined {
    md::JoinedDevice device;
    std::array<std::uint8_t, 32> key{};
};

// Turns a confirmed link into a running session. Busy is cleared first, whatever the outcome. On
// failure the link is not put back, since it was moved into the task; the user has to connect
// again.
void apply_confirm_result(ChatBackend& backend, OperationResult<Joined> result) {
    backend.setBusy(false);
    if (!result) {
        backend.setTarget_link_state(QStringLiteral("error"));
        backend.report_failure(from_utf8(link_failure_text(result.error())));
        return;
    }
    auto& state = backend.state_mut();
    // The token and the key are stored before the properties below change, so code that reacts to
    // the activated property already finds a complete session. Reloading and syncing come last
    // because they work from that session.
    state.session.access_token = from_utf8(result->device.session.access_token);
    state.session.e2ee_key = result->key;
    backend.setDevice_id(from_utf8(result->device.device_id.to_string()));
    backend.setDisplay_name(from_utf8(result->device.display_name));
    backend.setE2ee_ready(true);
    backend.setActivated(true);
    backend.setOnline(true);
    backend.setTarget_link_state(QStringLiteral("consumed"));
    backend.setTarget_link_sas(QString());
    backend.report_success(QStringLiteral("Устройство подключено"));
    reload_models(backend);
    start_sync(backend);
}

}  // namespace

// Gives one device as JSON text, or an empty string when there is no such row.
QString account_device_at(const ChatBackend& backend, int index) {
    const auto& devices = backend.state().devices.account_devices;
    // A negative index is raised to 0 before the cast, since as an unsigned number it would become
    // huge. With two rows, -1 reads the first and 2 is past the end.
    const auto at = static_cast<std::size_t>(std::max(index, 0));
    if (at >= devices.size()) return {};
    const auto& d = devices[at];
    std::string entry;
    records::JsonWriter w(entry);
    w.begin_object().string("device_id", d.device_id).string("name", d.name).string("platform", d.platform);
    // The server's "pending_key_setup" is an incomplete device.
    w.string("state", d.state == "pending_key_setup" ? std::string("incomplete") : d.state);
    // The key is written here and its value by the next statement, so one of the two branches must
    // always follow. The field is present even for a device never seen, then as null.
    w.integer("added_at_ms", d.added_at_ms).key("last_seen_at_ms");
    if (d.last_seen_at_ms) w.integer(*d.last_seen_at_ms);
    else w.null();
    w.boolean("current", d.is_current).end_object();
    if (!w.valid()) return {};  // a name that is no valid UTF-8
    return from_utf8(entry);
}

// Takes a list that was fetched outside the operations of this room. It uses no request number, so
// the rows are replaced even while a refresh or deactivation is running.
void apply_account_devices_fetched(ChatBackend& backend, const std::vector<records::AccountDevice>& devices) {
    replace_devices(backend, device_rows(devices));
    // A refresh or deactivation of the popup under way brings its own outcome.
    const auto& trust = backend.state().devices.device_trust_state;
    // Overwriting "loading" would also let a second refresh start, because refresh_account_devices
    // takes that word as its sign that one is under way.
    if (trust != u"loading" && trust != u"deactivating") backend.setDevice_trust_state(QStringLiteral("verified"));
}

// Needs the store, the token and a device id that parses, but no encryption key, so it asks for
// less than session_ready. It does not wait for a running deactivation: it takes a newer number,
// and the list then follows the refresh.
void refresh_account_devices(ChatBackend& backend) {
    const auto& state = backend.state();
    // One refresh at a time: repeated presses wait for the one under way.
    if (state.devices.device_trust_state == u"loading") return;
    if (!has_store(backend) || !state.session.access_token || !parse_uuid_text(state.session.device_id)) {
        backend.setDevice_trust_state(QStringLiteral("unavailable"));
        return;
    }
    backend.setDevice_trust_state(QStringLiteral("loading"));
    const std::uint64_t request = start_device_list_request(backend);
    spawn_operation<DeviceRows>(
        backend.qt_thread(), backend.services().worker_runtime,
        [store = *state.store, token = to_utf8(*state.session.access_token), me = own_device(backend),
         target = backend.services().target()](WorkerRuntime&) -> asio::awaitable<OperationResult<DeviceRows>> {
            // The error is turned into its trust word here, while its kind is still known; only
            // text travels back to the GUI thread.
            const auto word = [](const Error& e) { return std::string(md::trust_state_for_error(e)); };
            auto transport = md::make_https_transport(link_limits(target));
            if (!transport) co_return tl::unexpected(word(transport.error()));
            auto session = md::MultiDeviceSession::create(store, target.origin, token, me, *transport);
            if (!session) co_return tl::unexpected(word(session.error()));
            // The device rows come from the result of the trust chain refresh, so if that fails no
            // list is delivered and the old rows stay.
            auto refreshed = md::refresh_trust_chain(*session);
            if (!refreshed) co_return tl::unexpected(word(refreshed.error()));
            co_return device_rows(refreshed->devices);
        },
        [request](ChatBackend& b, OperationResult<DeviceRows> r) { apply_refresh_devices_result(b, request, std::move(r)); },
        [request](ChatBackend& b) { apply_refresh_devices_result(b, request, tl::unexpected(std::string("offline"))); });
}

// Consent is asked for first, then the session, the pending link and the issuer's session are
// checked. The last of these exists only after a begin has delivered its words, so a link cannot
// be approved before that.
void approve_device_link(ChatBackend& backend) {
    if (auto consent = windows_hello_gate(backend.services(), "Подтвердите подключение доверенного устройства"); !consent) {
        backend.report_failure(from_utf8(consent.error().message()));
        return;
    }
    auto& state = backend.state_mut();
    if (!session_ready(backend) || !state.devices.pending_device_link || !state.devices.issuer_link) {
        backend.setDevice_link_state(QStringLiteral("unavailable"));
        return;
    }
    // Shared by the worker and both end callbacks, so whichever callback runs can put the session
    // and the retry state back.
    auto carry = std::make_shared<ApprovalCarry>(ApprovalCarry{std::move(*state.devices.issuer_link), std::move(state.devices.approval_retry)});
    // Moving out of an optional leaves it engaged. Without the reset, another approval during this
    // one would pass the check above with a session that has been emptied.
    state.devices.issuer_link.reset();
    state.devices.approval_retry.reset();
    backend.setDevice_link_state(QStringLiteral("approving"));
    const auto target = backend.services().target();
    // The pending link is copied, not moved: later refreshes, a cancel or another approval still
    // need it in the state.
    md::IssuerApprovalInput input{*state.store,
                                  target.origin,
                                  to_utf8(*state.session.access_token),
                                  own_device(backend),
                                  crypto::PickleKey(*state.session.e2ee_key),
                                  *state.devices.pending_device_link,
                                  nullptr};
    spawn_operation<bool>(
        backend.qt_thread(), backend.services().worker_runtime,
        [input = std::move(input), carry, limits = link_limits(target)](
            WorkerRuntime&) mutable -> asio::awaitable<OperationResult<bool>> {
            auto transport = md::make_https_transport(limits);
            if (!transport) co_return tl::unexpected(transport.error().message());
            input.transport = *transport;
            // Both parts of the carry are passed from the shared object and not from copies, so
            // what the approval changes in them is what a failure restores.
            auto done = md::run_issuer_approval(input, carry->session, carry->retry);
            if (!done) co_return tl::unexpected(done.error().message());
            co_return true;
        },
        [carry](ChatBackend& b, OperationResult<bool> r) { apply_approve_result(b, carry, std::move(r)); },
        [carry](ChatBackend& b) { apply_approve_result(b, carry, tl::unexpected(std::string(kRuntimeFailureText))); });
}

// The new device's last step, after the user has compared the words. It takes the link left by
// connect_existing_account, asks for consent and lets a worker finish the join;
// apply_confirm_result then activates the account.
void confirm_existing_account_sas(ChatBackend& backend) {
    auto& state = backend.state_mut();
    if (state.session.busy || !state.devices.target_link) return;
    // The link leaves the state before the prompt, so a second call made while the prompt is open
    // finds none and returns.
    auto link = std::move(*state.devices.target_link);
    state.devices.target_link.reset();
    if (auto consent = windows_hello_gate(backend.services(), "Подтвердите подключение этого устройства"); !consent) {
        // A refused or failed prompt does not use up the link: it goes back, and the user can
        // confirm again without a new code.
        state.devices.target_link = std::move(link);
        backend.setTarget_link_state(QStringLiteral("presence_unavailable"));
        backend.report_failure(from_utf8(consent.error().message()));
        return;
    }
    if (!has_store(backend)) return;
    backend.setBusy(true);
    backend.setTarget_link_state(QStringLiteral("claiming"));
    if (!state.session.credentials) state.session.credentials = backend.services().make_credential_store();
    spawn_operation<Joined>(
        backend.qt_thread(), backend.services().worker_runtime,
        [store = *state.store, credentials = state.session.credentials, link = std::move(link),
         limits = link_limits(backend.services().target())](
            WorkerRuntime&) mutable -> asio::awaitable<OperationResult<Joined>> {
            auto key = client_core::load_or_create_e2ee_pickle_key(*credentials);
            if (!key) co_return tl::unexpected(failure_text(key.error()));
            md::TargetConfirmInput input{store, crypto::PickleKey(*key), std::move(link), md::https_transport_factory(limits)};
            // Lets the join save the session in the credential store that also holds the key, and
            // gives a failed save back to the flow as an error with its wording.
            input.save_session = [&credentials](const records::StoredSession& s) {
                if (auto saved = client_core::save_stored_session(*credentials, s); !saved)
                    return Status(fail(worded_error(saved.error())));
                return Status{};
            };
            auto joined = md::run_target_confirm(std::move(input));
            if (!joined) co_return tl::unexpected(joined.error().message());
            // The key is returned with the device because the session in memory needs both.
            co_return Joined{std::move(*joined), *key};
        },
        [](ChatBackend& b, OperationResult<Joined> r) { apply_confirm_result(b, std::move(r)); },
        [](ChatBackend& b) { apply_confirm_result(b, tl::unexpected(std::string(kRuntimeFailureText))); });
}

// Consent comes before the id is parsed, so a malformed id is reported as "unavailable" only after
// the prompt. Unlike a refresh, this is not held back by a request under way.
void deactivate_account_device(ChatBackend& backend, const QString& device_id) {
    if (auto consent = windows_hello_gate(backend.services(), "Подтвердите деактивацию доверенного устройства"); !consent) {
        backend.report_failure(from_utf8(consent.error().message()));
        return;
    }
    const auto revoked = parse_store_uuid(QStringView(device_id));
    if (!session_ready(backend) || !revoked) {
        backend.setDevice_trust_state(QStringLiteral("unavailable"));
        return;
    }
    const auto& state = backend.state();
    backend.setDevice_trust_state(QStringLiteral("deactivating"));
    // Taking a number here also retires a refresh that is still running, whose list could still
    // show the device as active.
    const std::uint64_t request = start_device_list_request(backend);
    const auto target = backend.services().target();
    md::DeactivateInput input{*state.store,         target.origin,      to_utf8(*state.session.access_token),
                              own_device(backend),  crypto::PickleKey(*state.session.e2ee_key), *revoked,
                              nullptr};
    spawn_operation<DeviceRows>(
        backend.qt_thread(), backend.services().worker_runtime,
        [input = std::move(input), limits = link_limits(target)](
            WorkerRuntime&) mutable -> asio::awaitable<OperationResult<DeviceRows>> {
            auto transport = md::make_https_transport(limits);
            if (!transport) co_return tl::unexpected(transport.error().message());
            input.transport = *transport;
            // The flow returns the list as it stands after the deactivation, so no separate
            // refresh is needed.
            auto refreshed = md::run_deactivate_device(input);
            if (!refreshed) co_return tl::unexpected(refreshed.error().message());
            co_return device_rows(refreshed->devices);
        },
        [request](ChatBackend& b, OperationResult<DeviceRows> r) { apply_deactivate_result(b, request, std::move(r)); },
        [request](ChatBackend& b) {
            apply_deactivate_result(b, request, tl::unexpected(std::string(kRuntimeFailureText)));
        });
}

}  // namespace quoralin::backend
