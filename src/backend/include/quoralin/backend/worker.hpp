#pragma once
// Operation threads. Each runs one operation on a detached thread and posts its result through
// the GUI queue. A worker that ends by an unrecoverable failure still posts the operation's own
// failure closure, so `busy` and the status come back instead of staying set forever.
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "quoralin/platform/fatal.hpp"
#include "quoralin/backend/background_threads.hpp"
#include "quoralin/backend/gui_queue.hpp"

namespace quoralin::backend {

// Ends the process: an operation that cannot get its thread cannot report anything.
[[noreturn]] void fatal_spawn_failure() noexcept;

// `body(queue)` runs the operation to its end and posts its result. If it throws, the failure is
// logged and `on_failure` (a closure taking ChatBackend&) is posted in its place; otherwise
// `on_failure` is released unrun on the worker thread.
template <typename Body, typename Failure>
void spawn_worker(GuiQueue queue, Body body, Failure on_failure) {
    auto entry = [ticket = BackgroundThreadTicket(), queue = std::move(queue), body = std::move(body),
                  on_failure = GuiQueuedClosure(std::move(on_failure))]() mutable {
        try {
            body(queue);
        } catch (...) {
            platform::run_guarded([&] {
                platform::log_panic(platform::describe_exception(std::current_exception()));
                queue.post(std::move(on_failure));
            });
        }
        queue.drop();
    };
    try {
        std::thread(std::move(entry)).detach();
    } catch (const std::system_error&) {
        fatal_spawn_failure();
    }
}

}  // namespace quoralin::backend
