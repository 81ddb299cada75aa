/*
 * Logs a failed thread start, then ends the process without running destructors.
 */
#include "quoralin/backend/worker.hpp"

#include <cstdlib>

namespace quoralin::backend {

void fatal_spawn_failure() noexcept {
    platform::log_panic("failed to spawn thread");
    std::_Exit(platform::kFatalExitCode);
}

}  // namespace quoralin::backend
