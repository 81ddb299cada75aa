#pragma once
// The runtime of one operation thread and the pattern every operation follows: a detached
// thread builds its own single-threaded runtime, runs the task to its end, and posts one
// result closure to the GUI thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include <quoralin/common/result.hpp>

#include "quoralin/backend/worker.hpp"

namespace quoralin::backend {

inline constexpr const char* kRuntimeFailureText = "Не удалось запустить клиентский runtime";

// One io_context with its I/O and timers, used by one thread only.
using WorkerRuntime = boost::asio::io_context;

// The real runtime; fails with kRuntimeFailureText, the system error dropped.
Result<std::unique_ptr<WorkerRuntime>, std::string> make_worker_runtime();

// How a backend builds its operation runtimes (BackendServices::worker_runtime); tests give one
// that fails to reach the failure path.
using WorkerRuntimeBuilder = std::function<Result<std::unique_ptr<WorkerRuntime>, std::string>()>;

// An operation's outcome: its value, or the user text of its failure.
template <typename T>
using OperationResult = Result<T, std::string>;

// Whether an error counts as "offline": its kind says no connection was made or a deadline passed.
bool is_network_error(const Error& error);

// Runs `task(runtime)`, an awaitable of OperationResult<T>, on a fresh runtime until it ends;
// shutting the runtime down ends whatever else the task started on it.
template <typename T, typename Task>
OperationResult<T> run_on_worker_runtime(const WorkerRuntimeBuilder& build, Task& task) {
    auto runtime = build();
    if (!runtime) return tl::unexpected(runtime.error());
    std::optional<OperationResult<T>> outcome;
    std::exception_ptr failure;
    WorkerRuntime& context = **runtime;
    boost::asio::co_spawn(context, task(context), [&](std::exception_ptr e, OperationResult<T> value) {
        if (e) failure = e;
        else outcome.emplace(std::move(value));
        // The operation is over even while tasks it started are still waiting.
        context.stop();
    });
    context.run();
    runtime->reset();
    if (failure) std::rethrow_exception(failure);
    if (!outcome) return tl::unexpected(std::string(kRuntimeFailureText));
    return std::move(*outcome);
}

// Starts the operation thread on a runtime from `build`. `deliver(backend, result)` runs on the
// GUI thread with the task's result; `on_failure(backend)` runs instead when the thread ends by
// an unrecoverable failure, so the operation's busy mark and status come back.
template <typename T, typename Task, typename Deliver, typename Failure>
void spawn_operation(GuiQueue queue, WorkerRuntimeBuilder build, Task task, Deliver deliver, Failure on_failure) {
    spawn_worker(
        std::move(queue),
        [build = std::move(build), task = std::move(task), deliver = std::move(deliver)](GuiQueue& q) mutable {
            OperationResult<T> result = run_on_worker_runtime<T>(build, task);
            q.post([deliver = std::move(deliver), result = std::move(result)](ChatBackend& backend) mutable {
                deliver(backend, std::move(result));
            });
        },
        std::move(on_failure));
}

}  // namespace quoralin::backend
