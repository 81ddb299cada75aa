#include "quoralin/backend/ice_log.hpp"

#include <string>

#include <quoralin/ice/log.hpp>
#include <quoralin/platform/app_log.hpp>

namespace quoralin::backend {

void send_ice_log_to_app_log() {
    ice::log::set_sink(
        [](ice::log::Level level, const std::string& text) {
            platform::log_line((level == ice::log::Level::Error ? "ICE error: " : "ICE warning: ") + text);
        },
        ice::log::Level::Warn);
}

}  // namespace quoralin::backend
