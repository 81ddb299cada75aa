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
#include "quoralin/backend/backend_services.hpp"
#include "bridge/worker_crypto.hpp"

namespace quoralin::backend {
namespace {

namespace asio = boost::asio;

// Leaves the client flag false unless a caller passes true, so only errors met while building a
// client are marked as such.
StepFailure failure_of(const Error& error, bool client = false) { return step_failure(error, client); }

}  // namespace

// The disk-full test is made here because StepFailure carries just flags and text; once the Error
// is reduced to its message, the kind of error can no longer be asked for.
StepFailure step_failure(const Error& error, bool client) {
    return StepFailure{client, error.message(), client_core::store::is_disk_full_error(error)};
}

// Builds the general client, reads the local account, then makes the device crypto, which needs
// both. The first failure ends the sequence. The flag in WorkerCryptoFailure is true when building
// the client or the crypto failed and false when the account could not be had.
Result<WorkerCrypto, WorkerCryptoFailure> open_worker_crypto(const client_core::ServiceTarget& target,
                                                                   const client_core::store::ClientStore& store,
                                                                   const std::string& access_token,
                                                                   const client_core::store::Uuid& device_id,
                                                                   const std::array<std::uint8_t, 32>& e2ee_key) {
    auto general = client_core::build_service_client(store, target.origin, access_token, device_id, e2ee_key);
    if (!general) return tl::unexpected(WorkerCryptoFailure{true, std::move(general.error())});
    auto account = client_core::store::load_local_account(store);
    if (!account) return tl::unexpected(WorkerCryptoFailure{false, std::move(account.error())});
    // A load can succeed and still find no account, so the empty optional needs its own error
    // before user_id is read from it below.
    if (!*account) return tl::unexpected(WorkerCryptoFailure{false, Error("local account is unavailable")});
    // The client goes to the heap before the crypto is made from it. Returning the pair then moves
    // only the pointer, so the client keeps its address and whatever refers to it stays valid.
    auto client = std::make_unique<client_core::ServiceClient>(std::move(*general));
    auto crypto = client_core::make_device_crypto(
        *client, client_core::DeviceCryptoConfig{store, target.origin, access_token, device_id, (*account)->user_id,
                                             e2ee_key, target.base.ca_file});
    if (!crypto) return tl::unexpected(WorkerCryptoFailure{true, std::move(crypto.error())});
    return WorkerCrypto{std::move(client), std::move(*crypto)};
}

StepResult<std::size_t> builtin_prepare(const MessageSendJob& job) {
    auto crypto = open_worker_crypto(job.services->target(), job.store, job.access_token, job.device_id, job.e2ee_key);
    // The flag set by open_worker_crypto is passed on unchanged, while an encryption error below
    // takes the default false.
    if (!crypto) return tl::unexpected(failure_of(crypto.error().error, crypto.error().client));
    auto promoted = client_core::encrypt_pending_plaintexts(crypto->device.client, job.started_at_ms, 32);
    if (!promoted) return tl::unexpected(failure_of(promoted.error()));
    return *promoted;
}

// Needs only the event sender, not the device crypto. The coroutine runs to its end on this
// thread, so the call blocks until the flush is done.
StepResult<std::size_t> builtin_flush(const MessageSendJob& job) {
    const client_core::ServiceTarget target = job.services->target();
    auto sender = client_core::build_event_sender_client(job.store, target.origin, job.access_token);
    if (!sender) return tl::unexpected(failure_of(sender.error(), true));
    asio::io_context io(1);
    // Stays empty until the completion handler fills it. The handler holds it by reference, so it
    // must outlive io.run().
    std::optional<Result<client_core::FlushOutcome>> outcome;
    asio::co_spawn(io, client_core::flush_outbox(*sender, job.started_at_ms),
                   [&](std::exception_ptr e, Result<client_core::FlushOutcome> value) {
                       // An exception from the coroutine leaves through io.run() and reaches the
                       // caller of builtin_flush as an exception, not as a StepFailure.
                       if (e) std::rethrow_exception(e);
                       outcome.emplace(std::move(value));
                   });
    io.run();
    // Reached when run() returned without the handler having stored a result. The outer optional
    // must be tested before the Result inside it is read.
    if (!outcome) return tl::unexpected(StepFailure{false, ""});
    if (!*outcome) return tl::unexpected(failure_of(outcome->error()));
    return (**outcome).sent;
}

}  // namespace quoralin::backend
