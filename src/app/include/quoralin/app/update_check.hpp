#pragma once
#include "quoralin/result.hpp"

namespace quoralin::app {

// The automatic update task, run once on the update thread.
Status run_update_check();

// Body of the "quoralin-update" thread: runs the task and logs a failure.
void update_check_worker();

}  // namespace quoralin::app
