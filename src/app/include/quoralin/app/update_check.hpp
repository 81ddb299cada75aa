#pragma once
#include <string>
#include <string_view>

#include "quoralin/common/result.hpp"

namespace quoralin::app {

struct UpdateToast {
    std::string title;
    std::string body;
};
// The toast shown once the installer of `version` is staged.
UpdateToast staged_update_toast(std::string_view version);

// The automatic update task, run once on the update thread.
Status run_update_check();

// Body of the "quoralin-update" thread: runs the task and logs a failure.
void update_check_worker();

}  // namespace quoralin::app
