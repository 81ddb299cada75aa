#include "backend/service_target.hpp"

#include <mutex>

namespace quoralin::backend {
namespace {

std::mutex& target_mutex() {
    static std::mutex m;
    return m;
}

std::optional<service::ServiceTarget>& override_target() {
    static std::optional<service::ServiceTarget> target;
    return target;
}

}  // namespace

service::ServiceTarget backend_service_target() {
    std::lock_guard lock(target_mutex());
    if (override_target()) return *override_target();
    return service::default_target();
}

void set_backend_service_target(std::optional<service::ServiceTarget> target) {
    std::lock_guard lock(target_mutex());
    override_target() = std::move(target);
}

}  // namespace quoralin::backend
