/*
 * Builds the runtime a worker runs its operations on: an installed builder is used when there is
 * one, otherwise a default WorkerRuntime is made and a std::exception becomes an error result.
 */
#include "quoralin/backend/worker_runtime.hpp"

#include <mutex>

#include <quoralin/net/http.hpp>

namespace quoralin::backend {
namespace {

std::mutex& builder_mutex() {
    static std::mutex m;
    return m;
}

WorkerRuntimeBuilder& installed_builder() {
    static WorkerRuntimeBuilder builder;
    return builder;
}

}  // namespace

void set_worker_runtime_builder(WorkerRuntimeBuilder builder) {
    std::lock_guard lock(builder_mutex());
    installed_builder() = std::move(builder);
}

Result<std::unique_ptr<WorkerRuntime>, std::string> build_worker_runtime() {
    WorkerRuntimeBuilder builder;
    {
        std::lock_guard lock(builder_mutex());
        // Copied out so that the builder runs without the lock; one that called
        // set_worker_runtime_builder would otherwise deadlock.
        builder = installed_builder();
    }
    if (builder) return builder();
    try {
        // Concurrency hint 1: the context is run by this thread alone.
        return std::make_unique<WorkerRuntime>(1);
    } catch (const std::exception&) {
        return tl::unexpected(std::string(kRuntimeFailureText));
    }
}

bool is_network_error(const Error& error) { return service::net::is_network_error(error); }

}  // namespace quoralin::backend
