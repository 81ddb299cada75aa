#pragma once
#include <string_view>

namespace quoralin::backend {

// Shows a desktop notification through org.freedesktop.Notifications on the session bus.
// Any failure (no bus, no notification service) is ignored: a notice is never worth an error.
void notify_desktop(std::string_view title, std::string_view body);

}  // namespace quoralin::backend
