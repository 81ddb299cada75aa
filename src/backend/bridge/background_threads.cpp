/*
 * Counts the backend's background threads and waits for them at shutdown. Tickets raise and lower
 * one process-wide count under a mutex, and the ticket that brings it to zero wakes the waiters.
 * The closing wait stops the interface sounds first and spends a single time limit on both.
 */
#include "quoralin/backend/background_threads.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "media/audio_services.hpp"

namespace quoralin::backend {
namespace {

struct Count {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
};

// Never destroyed: a thread that outlives the wait still leaves through it during exit.
Count& count() {
    static Count* const c = new Count;
    return *c;
}

}  // namespace

BackgroundThreadTicket::BackgroundThreadTicket() {
    std::lock_guard lock(count().mutex);
    ++count().running;
}

BackgroundThreadTicket::~BackgroundThreadTicket() {
    if (!counted_) return;
    Count& c = count();
    std::lock_guard lock(c.mutex);
    if (--c.running == 0) c.ended.notify_all();
}

std::size_t background_threads_running() {
    std::lock_guard lock(count().mutex);
    return count().running;
}

std::size_t wait_for_background_threads(std::chrono::milliseconds limit) {
    Count& c = count();
    std::unique_lock lock(c.mutex);
    c.ended.wait_for(lock, limit, [&] { return c.running == 0; });
    return c.running;
}

std::size_t finish_background_work(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const bool sounds_ended = stop_interface_sounds(limit);
    // The threads get what the sounds left over: of 500 ms with 200 ms spent, 300 ms remain. An
    // overrun becomes zero, which still reads the count, and sounds that did not end add one to
    // the result.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return wait_for_background_threads(std::max(left, std::chrono::milliseconds(0))) + (sounds_ended ? 0 : 1);
}

bool background_work_finished() { return background_threads_running() == 0 && interface_sounds_idle(); }

}  // namespace quoralin::backend
