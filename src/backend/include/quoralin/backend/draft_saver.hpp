#pragma once
// Composer drafts held in memory at once and written to the store by a thread of their own, so
// typing never waits for the disk. A wake-up of capacity one: drafts queued during a pass lead
// to at most one more pass.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include <quoralin/store/client_store.hpp>

namespace quoralin::backend {

inline constexpr std::size_t kMaxPendingDrafts = 200;

class DraftSaver {
public:
    // After the stop no new write starts once this much time has passed, so closing the
    // window cannot hang on a busy store.
    static constexpr std::chrono::milliseconds kFinalPassBudget{2000};

    DraftSaver(client_core::store::ClientStore store, std::chrono::milliseconds final_pass_budget = kFinalPassBudget);
    ~DraftSaver();
    DraftSaver(const DraftSaver&) = delete;
    DraftSaver& operator=(const DraftSaver&) = delete;

    // False when 200 other conversations are pending or the saver has stopped.
    bool queue(const std::string& id, const std::string& text);
    std::optional<std::string> pending(const std::string& id) const;
    // Writes a draft now, on the caller's thread, in order with the saver's writes: one the
    // saver has begun lands first, and an older text of that conversation still waiting is dropped.
    // A failed write is queued for the saver's passes instead.
    Status store_now(const client_core::store::ClientStore& db, const std::string& id, const std::string& text);
    // A write failed since a pass last left nothing pending.
    bool failed() const;
    // Called on the saver's thread each time that flag changes.
    void on_failed_change(std::function<void(bool)> listener);
    // Closes the wake-up, lets the thread make its final pass and joins it. Idempotent.
    void stop();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// Starts the saver thread; a thread that cannot be created ends the program.
std::unique_ptr<DraftSaver> spawn_draft_saver(const client_core::store::ClientStore& store);

inline bool queue_draft_save(DraftSaver& saver, const std::string& id, const std::string& text) {
    return saver.queue(id, text);
}
inline std::optional<std::string> pending_draft(const DraftSaver& saver, const std::string& id) {
    return saver.pending(id);
}

// The store key of a conversation's draft; the id exactly as the interface passed it.
inline std::string draft_key(const std::string& id) { return "ui_chat_draft_" + id; }

}  // namespace quoralin::backend
