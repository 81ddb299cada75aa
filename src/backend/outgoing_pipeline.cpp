// The built-in steps of the message workers: encryption for each conversation's verified
// roster through the general client, then the outbox flush through the event sender.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

#include <quoralin/crypto/outgoing.hpp>
#include <quoralin/multi_device/own_trust.hpp>
#include <quoralin/multi_device/session.hpp>
#include <quoralin/sync/crypto_endpoint.hpp>
#include <quoralin/net/http.hpp>
#include <quoralin/sync/outbox_flush.hpp>
#include <quoralin/service/service_client.hpp>
#include <quoralin/store/account.hpp>

#include "quoralin/backend/message_send.hpp"
#include "quoralin/backend/service_target.hpp"

namespace quoralin::backend {
namespace {

namespace asio = boost::asio;

// The client flag is passed as true where building a client or transport failed; store, account
// and encryption errors keep the default false.
StepFailure failure_of(const Error& error, bool client = false) { return StepFailure{client, error.message()}; }

}  // namespace

// Builds its dependencies in order, service client, local account, HTTPS transport and crypto
// client, and returns at the first one that fails. The count handed back is what
// encrypt_pending_plaintexts reports for this run.
StepResult<std::size_t> builtin_prepare(const MessageSendJob& job) {
    const service::ServiceTarget target = backend_service_target();
    auto general = service::build_service_client(job.store, target.origin, job.access_token, job.device_id.bytes(),
                                                 job.e2ee_key);
    if (!general) return tl::unexpected(failure_of(general.error(), true));
    auto account = client_core::store::load_local_account(job.store);
    if (!account) return tl::unexpected(failure_of(account.error()));
    // A load can succeed and still find no account, so the inner optional needs its own check
    // before (*account)->user_id is read below.
    if (!*account) return tl::unexpected(StepFailure{false, "local account is unavailable"});
    multi_device::TransportLimits limits;
    limits.ca_file = target.base.ca_file;
    auto transport = multi_device::make_https_transport(limits);
    if (!transport) return tl::unexpected(failure_of(transport.error(), true));
    const auto endpoint = service::make_crypto_endpoint(*general);
    // Everything is captured by value, so the callable depends on neither the job nor the locals
    // here. Nothing is opened at this point: a session is created only when the callable is
    // invoked.
    auto make_session = [store = job.store, origin = target.origin, token = job.access_token,
                         device = job.device_id.bytes(), transport = *transport] {
        return multi_device::MultiDeviceSession::create(store, origin, token, device, transport);
    };
    // The crypto client receives a bare pointer to the endpoint. The endpoint is declared earlier
    // and so destroyed later, an order that must be kept.
    const client_core::CryptoClient crypto{
        job.store, crypto::Uuid(job.device_id.bytes()), crypto::PickleKey(job.e2ee_key), endpoint.get(),
        multi_device::make_own_account_trust(job.store, (*account)->user_id.bytes(), make_session)};
    auto promoted = client_core::encrypt_pending_plaintexts(crypto, job.started_at_ms, 32);
    if (!promoted) return tl::unexpected(failure_of(promoted.error()));
    return *promoted;
}

// Runs the asynchronous flush to its end on the calling thread: the coroutine goes onto a private
// io_context, and io.run() returns once no work is left. That is why the completion handler may
// capture outcome by reference.
StepResult<std::size_t> builtin_flush(const MessageSendJob& job) {
    const service::ServiceTarget target = backend_service_target();
    auto sender = service::build_event_sender_client(job.store, target.origin, job.access_token);
    if (!sender) return tl::unexpected(failure_of(sender.error(), true));
    asio::io_context io(1);
    // Two layers: the optional tells whether the completion handler stored anything, the Result
    // inside it whether the flush succeeded.
    std::optional<Result<service::FlushOutcome>> outcome;
    asio::co_spawn(io, service::flush_outbox(*sender, job.started_at_ms),
                   [&](std::exception_ptr e, Result<service::FlushOutcome> value) {
                       // An exception rethrown here leaves through io.run() to the caller of
                       // builtin_flush, so it does not become a StepFailure.
                       if (e) std::rethrow_exception(e);
                       outcome.emplace(std::move(value));
                   });
    io.run();
    // The outer optional is tested first, so its Result is read only when one was stored; with
    // none, the failure carries an empty text.
    if (!outcome || !*outcome) return tl::unexpected(StepFailure{false, outcome ? (*outcome).error().message() : ""});
    return (**outcome).sent;
}

}  // namespace quoralin::backend
