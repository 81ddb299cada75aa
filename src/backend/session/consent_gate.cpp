/*
 * Passes the prompt to the gate held by the services and returns its status unchanged.
 */
#include "session/consent_gate.hpp"

#include "quoralin/backend/backend_services.hpp"

namespace quoralin::backend {

// The gate pointer is dereferenced directly, so it must be set beforehand.
Status windows_hello_gate(const BackendServices& services, std::string_view prompt) {
    return services.consent_gate->confirm(prompt);
}

}  // namespace quoralin::backend
