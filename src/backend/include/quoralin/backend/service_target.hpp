#pragma once
// Where the backend's operation threads send their requests. The build's origin by default;
// tests point it at their local account server.
#include <optional>

#include <quoralin/service/target.hpp>

namespace quoralin::backend {

// A copy, safe to take on any thread.
service::ServiceTarget backend_service_target();

// Empty restores the build's origin.
void set_backend_service_target(std::optional<service::ServiceTarget> target);

}  // namespace quoralin::backend
