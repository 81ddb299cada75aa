#include "update_check.hpp"

#include <string>

#include "app_log.hpp"

namespace quoralin::app {

Status run_update_check() {
    // The service client that fetches and verifies the manifest is not part of this build yet.
    return fail("update service is not configured");
}

void update_check_worker() {
    auto done = run_update_check();
    if (!done) log_line("automatic update deferred: " + done.error().full());
}

}  // namespace quoralin::app
