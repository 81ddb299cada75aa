#include "quoralin/backend/worker_runtime.hpp"

#include <quoralin/net/http.hpp>

namespace quoralin::backend {

Result<std::unique_ptr<WorkerRuntime>, std::string> make_worker_runtime() {
    try {
        // Concurrency hint 1: the context is run by this thread alone.
        return std::make_unique<WorkerRuntime>(1);
    } catch (const std::exception&) {
        return tl::unexpected(std::string(kRuntimeFailureText));
    }
}

bool is_network_error(const Error& error) { return client_core::net::is_network_error(error); }

}  // namespace quoralin::backend
