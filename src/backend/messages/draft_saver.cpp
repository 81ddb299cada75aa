#include "quoralin/backend/draft_saver.hpp"

#include <system_error>
#include <vector>

#include <quoralin/platform/app_log.hpp>
#include <quoralin/platform/fatal.hpp>
#include <quoralin/store/account.hpp>

#include "quoralin/backend/worker.hpp"

namespace quoralin::backend {

namespace store = client_core::store;

struct DraftSaver::Shared {
    mutable std::mutex map_mutex;
    std::unordered_map<std::string, std::string> drafts;
    std::atomic<bool> failed{false};
    // Held across each store write, the saver's and the caller's direct ones alike.
    std::mutex write_mutex;

    std::mutex wake_mutex;
    std::condition_variable wake_cv;
    bool wake = false;
    bool closed = false;
    bool receiver_alive = true;
    std::atomic<bool> stopping{false};

    std::mutex listener_mutex;
    std::function<void(bool)> listener;
};

namespace {

using Clock = std::chrono::steady_clock;

// The flag, and its listener told of each change: the window is told, it does not ask.
void set_failed(DraftSaver::Shared& shared, bool failed) {
    if (shared.failed.exchange(failed) == failed) return;
    std::lock_guard lock(shared.listener_mutex);
    if (shared.listener) shared.listener(failed);
}
using Entries = std::vector<std::pair<std::string, std::string>>;

Entries snapshot(DraftSaver::Shared& shared) {
    std::lock_guard lock(shared.map_mutex);
    return {shared.drafts.begin(), shared.drafts.end()};
}

// Writes one draft; on success it leaves the map unless a newer text replaced it meanwhile.
// A text already replaced is not written: the newer one follows in this pass or the next, or
// was written directly, and the old one must not land after it.
bool write_draft(const store::ClientStore& db, DraftSaver::Shared& shared, const std::string& id, const std::string& text) {
    std::lock_guard write(shared.write_mutex);
    {
        std::lock_guard lock(shared.map_mutex);
        if (const auto it = shared.drafts.find(id); it == shared.drafts.end() || it->second != text) return true;
    }
    if (auto written = store::set_metadata(db, draft_key(id), text); !written) {
        // Logged once until a pass succeeds again: a broken store would otherwise log every keystroke.
        // The line goes out before the flag, so whoever sees the flag finds the line in the log.
        if (!shared.failed) platform::log_line("draft saver: write draft " + id + ": " + written.error().full());
        set_failed(shared, true);
        return false;
    }
    std::lock_guard lock(shared.map_mutex);
    if (const auto it = shared.drafts.find(id); it != shared.drafts.end() && it->second == text) shared.drafts.erase(it);
    return true;
}

void regular_pass(const store::ClientStore& db, DraftSaver::Shared& shared) {
    for (const auto& [id, text] : snapshot(shared)) {
        // Once stopping, the final pass takes over with its time budget.
        if (shared.stopping) return;
        (void)write_draft(db, shared, id, text);
    }
    bool all_written = false;
    {
        std::lock_guard lock(shared.map_mutex);
        all_written = shared.drafts.empty();
    }
    if (all_written) set_failed(shared, false);
}

// Every draft still pending gets written, and one that fails gets one more try, as long as
// the budget lasts.
void final_pass(const store::ClientStore& db, DraftSaver::Shared& shared, std::chrono::milliseconds budget) {
    const auto deadline = Clock::now() + budget;
    Entries failed;
    for (const auto& entry : snapshot(shared)) {
        if (Clock::now() >= deadline) return;
        if (!write_draft(db, shared, entry.first, entry.second)) failed.push_back(entry);
    }
    for (const auto& [id, text] : failed) {
        if (Clock::now() >= deadline) return;
        write_draft(db, shared, id, text);
    }
}

void draft_saver_worker(store::ClientStore db, std::shared_ptr<DraftSaver::Shared> shared,
                        std::chrono::milliseconds budget) {
    try {
        for (;;) {
            {
                std::unique_lock lock(shared->wake_mutex);
                shared->wake_cv.wait(lock, [&] { return shared->wake || shared->closed; });
                if (!shared->wake) break;
                shared->wake = false;
            }
            regular_pass(db, *shared);
        }
        final_pass(db, *shared, budget);
    } catch (...) {
        // The drafts stay in memory and new ones are refused; the log says why.
        set_failed(*shared, true);
        platform::log_line("draft saver stopped: " + platform::describe_exception(std::current_exception()));
    }
    std::lock_guard lock(shared->wake_mutex);
    shared->receiver_alive = false;
}

}  // namespace

DraftSaver::DraftSaver(store::ClientStore db, std::chrono::milliseconds final_pass_budget)
    : shared_(std::make_shared<Shared>()) {
    try {
        thread_ = std::thread(draft_saver_worker, std::move(db), shared_, final_pass_budget);
    } catch (const std::system_error&) {
        fatal_spawn_failure();
    }
}

DraftSaver::~DraftSaver() { stop(); }

bool DraftSaver::failed() const { return shared_->failed.load(); }

void DraftSaver::on_failed_change(std::function<void(bool)> listener) {
    std::lock_guard lock(shared_->listener_mutex);
    shared_->listener = std::move(listener);
}

bool DraftSaver::queue(const std::string& id, const std::string& text) {
    {
        std::lock_guard lock(shared_->map_mutex);
        const auto it = shared_->drafts.find(id);
        if (it != shared_->drafts.end()) it->second = text;
        else if (shared_->drafts.size() < kMaxPendingDrafts) shared_->drafts.emplace(id, text);
        else return false;
    }
    {
        std::lock_guard lock(shared_->wake_mutex);
        if (shared_->closed || !shared_->receiver_alive) return false;
        shared_->wake = true;
    }
    shared_->wake_cv.notify_one();
    return true;
}

Status DraftSaver::store_now(const store::ClientStore& db, const std::string& id, const std::string& text) {
    Status written = [&] {
        std::lock_guard write(shared_->write_mutex);
        {
            std::lock_guard lock(shared_->map_mutex);
            shared_->drafts.erase(id);
        }
        return store::set_metadata(db, draft_key(id), text);
    }();
    if (!written) (void)queue(id, text);
    return written;
}

std::optional<std::string> DraftSaver::pending(const std::string& id) const {
    std::lock_guard lock(shared_->map_mutex);
    const auto it = shared_->drafts.find(id);
    if (it == shared_->drafts.end()) return std::nullopt;
    return it->second;
}

void DraftSaver::stop() {
    {
        std::lock_guard lock(shared_->wake_mutex);
        shared_->closed = true;
    }
    shared_->stopping = true;
    shared_->wake_cv.notify_one();
    if (thread_.joinable()) thread_.join();
}

std::unique_ptr<DraftSaver> spawn_draft_saver(const store::ClientStore& db) { return std::make_unique<DraftSaver>(db); }

}  // namespace quoralin::backend
