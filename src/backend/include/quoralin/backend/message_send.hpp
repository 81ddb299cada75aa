#pragma once
// The worker side of the message operations: encrypt what is due, flush the outbox, and tell
// whether this operation's own item went out.
#include <QString>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <quoralin/common/result.hpp>

#include <quoralin/store/client_store.hpp>
#include <quoralin/store/types.hpp>

#include "quoralin/backend/worker_runtime.hpp"

class ChatBackend;

namespace quoralin::backend {

struct BackendServices;

enum class MessageOperation { send, reply, edit, remove };

struct MessageSendJob {
    client_core::store::ClientStore store;
    std::string access_token;
    client_core::store::Uuid device_id;
    std::array<std::uint8_t, 32> e2ee_key{};
    std::int64_t started_at_ms = 0;
    client_core::store::Uuid client_event_id;  // the item this operation queued
    std::shared_ptr<const BackendServices> services;
};

struct SendOutcome {
    std::size_t sent_rows = 0;  // every row the flush marked sent, in any conversation
    bool own_sent = false;      // this operation's item is among the sent
    // Items still wait after this worker: typed order may have held some behind an item another
    // worker had in flight, and this worker's claims see only what was due when it started.
    bool work_left = false;
    // Set when a step failed and the item stays queued for the loop to retry: why it waits.
    std::string waiting;
};

// Why a step failed: its client could not be built, or the step as a whole failed.
struct StepFailure {
    bool client = false;
    std::string message;
    // The store could not write for lack of space: nothing waits for the network.
    bool disk_full = false;
};
template <typename T>
using StepResult = Result<T, StepFailure>;
// A step's error as the worker reports it.
StepFailure step_failure(const Error& error, bool client = false);

// The outbox flushes one backend runs now: the operations' flush steps and the sync loop's
// passes. An outbox row in flight is held by one of them until it ends, so a send whose own row
// another flush holds has its answer when that flush ends, however long it takes; every flush
// that ends wakes the waiters.
class OutboxFlushes {
public:
    // One flush, for as long as it lives.
    class Running {
    public:
        explicit Running(OutboxFlushes& flushes);
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
        ~Running();

    private:
        OutboxFlushes& flushes_;
    };

    // Asks `held` (does a flush hold the row?) again after every flush that ends, until it
    // answers false, or until no flush of this backend can hold the row: none runs and none
    // ended while it was asked. The last answer.
    bool wait_while_held(const std::function<bool()>& held);

private:
    std::mutex mutex_;
    std::condition_variable ended_cv_;
    std::uint64_t started_ = 0, ended_ = 0;
};

// The two steps behind every message worker. `prepare` encrypts due plaintexts into the outbox;
// `flush` posts due outbox rows and answers how many it marked sent.
struct OutgoingSteps {
    std::function<StepResult<std::size_t>(const MessageSendJob&)> prepare;
    std::function<StepResult<std::size_t>(const MessageSendJob&)> flush;
};
// The built-in steps (BackendServices::outgoing_steps by default).
StepResult<std::size_t> builtin_prepare(const MessageSendJob& job);
StepResult<std::size_t> builtin_flush(const MessageSendJob& job);
// The flush step of the job's services, counted among the job's backend's running flushes.
StepResult<std::size_t> run_flush_step(const MessageSendJob& job);

// Runs both steps and reads the own item's outbox state; a failure (nothing could run) is the
// user text.
OperationResult<SendOutcome> run_message_send(MessageOperation operation, const MessageSendJob& job);

// The result closure of each operation: sets the status and reloads.
void apply_message_result(ChatBackend& backend, MessageOperation operation, const OperationResult<SendOutcome>& outcome);

// Starts the operation's worker.
void start_message_worker(ChatBackend& backend, MessageOperation operation, MessageSendJob job);

}  // namespace quoralin::backend
