/*
 * Takes one queued message operation through encryption, an outbox flush and a check of the item's
 * own row, then shows the result as a status text. start_message_worker runs the job on a worker
 * and posts the outcome back, so that the backend is touched only in the posted closure, by
 * apply_message_result. The encryption and flush steps come from the job's services; their order
 * is fixed here. OutboxFlushes counts flushes begun and ended under one mutex, which lets another
 * caller wait until a flush can no longer explain what it sees.
 */
#include "quoralin/backend/message_send.hpp"

#include <quoralin/store/queues.hpp>

#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/chat_backend.hpp"
#include "quoralin/backend/model_reload.hpp"
#include "quoralin/backend/store_text.hpp"

namespace quoralin::backend {
namespace {

// The members point at string literals, so the static tables in texts_of can be handed out by
// reference for the whole run.
struct Texts {
    const char* waiting_prefix;       // the encryption step failed as a whole
    const char* flush_failed;         // nullptr: a failed flush counts as nothing sent
    const char* delivered;
    const char* waiting;
    const char* disk_full;            // a step failed for lack of space: the item stays queued
};

const Texts& texts_of(MessageOperation operation) {
    static const Texts send{"Очередь ждёт сеть: ", "Сообщение зашифровано и осталось в outbox",
                            "Сообщение доставлено в облако", "Офлайн · сообщение ждёт сеть",
                            "Сообщение в очереди · на диске нет места"};
    static const Texts reply{"Ответ ждёт сеть: ", nullptr, "Ответ доставлен в облако", "Ответ ждёт сеть",
                             "Ответ в очереди · на диске нет места"};
    static const Texts edit{"Изменение ждёт сеть: ", "Изменение осталось в очереди", "Сообщение изменено",
                            "Изменение ждёт сеть", "Изменение в очереди · на диске нет места"};
    static const Texts remove{"Удаление ждёт сеть: ", nullptr, "Удаление синхронизировано", "Удаление ждёт сеть",
                              "Удаление в очереди · на диске нет места"};
    switch (operation) {
    case MessageOperation::send: return send;
    case MessageOperation::reply: return reply;
    case MessageOperation::edit: return edit;
    case MessageOperation::remove: return remove;
    }
    // Reached only by a value outside the four enumerators, so that the function still returns a
    // valid reference.
    return send;
}

}  // namespace

OutboxFlushes::Running::Running(OutboxFlushes& flushes) : flushes_(flushes) {
    std::lock_guard lock(flushes_.mutex_);
    ++flushes_.started_;
}

OutboxFlushes::Running::~Running() {
    {
        // The lock ends with this block, before the notify, so a woken waiter does not run
        // straight into a held mutex.
        std::lock_guard lock(flushes_.mutex_);
        ++flushes_.ended_;
    }
    flushes_.ended_cv_.notify_all();
}

// Returns false as soon as held() does, and true once held() stayed true while no flush was
// running and none ended during the question. With 3 started and 2 ended it waits for the third to
// end, then asks again.
bool OutboxFlushes::wait_while_held(const std::function<bool()>& held) {
    std::unique_lock lock(mutex_);
    for (;;) {
        const std::uint64_t ended_before = ended_;
        // held() runs without the mutex, so flushes can start and end meanwhile. Comparing with
        // ended_before afterwards reveals an end that could have made the answer stale.
        lock.unlock();
        const bool answer = held();
        lock.lock();
        if (!answer) return false;
        if (started_ == ended_ && ended_ == ended_before) return true;
        // The predicate compares with the count from before held(). If a flush ended during that
        // call the wait returns at once, and no wakeup is lost.
        ended_cv_.wait(lock, [&] { return ended_ != ended_before; });
    }
}

StepResult<std::size_t> run_flush_step(const MessageSendJob& job) {
    // Lives until the flush step has returned or thrown, so wait_while_held counts it for its full
    // length.
    const OutboxFlushes::Running running(*job.services->outbox_flushes);
    return job.services->outgoing_steps.flush(job);
}

OperationResult<SendOutcome> run_message_send(MessageOperation operation, const MessageSendJob& job) {
    const Texts& texts = texts_of(operation);
    const OutgoingSteps& steps = job.services->outgoing_steps;
    if (auto prepared = steps.prepare(job); !prepared) {
        // An error result is kept for a client that could not start. Other failures come back as a
        // normal outcome with a waiting text.
        if (prepared.error().client) return tl::unexpected(std::string("Не удалось запустить E2EE"));
        SendOutcome waits;
        // The queue waits for the network only when that is what stopped it.
        waits.waiting = prepared.error().disk_full ? std::string(texts.disk_full)
                                                   : texts.waiting_prefix + prepared.error().message;
        return waits;
    }
    SendOutcome outcome;
    auto flushed = run_flush_step(job);
    if (!flushed) {
        if (flushed.error().client) return tl::unexpected(std::string("Не удалось запустить синхронизацию"));
        if (flushed.error().disk_full) outcome.waiting = texts.disk_full;
        else if (texts.flush_failed) outcome.waiting = texts.flush_failed;
        // With a null flush_failed the waiting text is left unset here, and apply_message_result
        // chooses its text by own_sent.
        return outcome;
    }
    outcome.sent_rows = *flushed;
    // The flush sends whatever is due, and the sync loop may have sent this item meanwhile: only
    // the item's own row tells whether it went out.
    auto own = client_core::store::outbox_item_status(job.store, job.client_event_id);
    // A failed read and a missing row both count as not sent.
    outcome.own_sent = own && *own && (*own)->state == client_core::store::QueueState::sent;
    auto left = client_core::store::pending_send_count(job.store);
    // If the count can't be read, work is assumed to be left: that costs at most a needless wake,
    // while the opposite guess could leave items waiting.
    outcome.work_left = !left || *left > 0;
    return outcome;
}

void apply_message_result(ChatBackend& backend, MessageOperation operation, const OperationResult<SendOutcome>& outcome) {
    const Texts& texts = texts_of(operation);
    // A queued item that waits is no failure: the loop sends it later.
    if (!outcome) backend.report_failure(from_utf8(outcome.error()));
    else if (!outcome->waiting.empty()) backend.setStatus(from_utf8(outcome->waiting));
    else backend.setStatus(QString::fromUtf8(outcome->own_sent ? texts.delivered : texts.waiting));
    reload_models(backend);
    // The loop's next pass claims with the current time and sends what is left, instead of after its wait.
    if (outcome && outcome->waiting.empty() && outcome->work_left) backend.state().sync.handle.wake();
}

void start_message_worker(ChatBackend& backend, MessageOperation operation, MessageSendJob job) {
    auto deliver = [operation](ChatBackend& b, OperationResult<SendOutcome> outcome) {
        apply_message_result(b, operation, outcome);
    };
    auto failed = [operation](ChatBackend& b) {
        apply_message_result(b, operation, tl::unexpected(std::string(kRuntimeFailureText)));
    };
    // Must be set before the job moves into the worker, since both steps dereference job.services
    // without a check.
    job.services = backend.shared_services();
    spawn_worker(
        backend.qt_thread(),
        [operation, job = std::move(job), deliver](GuiQueue& queue) mutable {
            OperationResult<SendOutcome> outcome = run_message_send(operation, job);
            queue.post([deliver, outcome = std::move(outcome)](ChatBackend& b) mutable { deliver(b, std::move(outcome)); });
        },
        std::move(failed));
}

}  // namespace quoralin::backend
