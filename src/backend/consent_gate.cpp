/*
 * Passes consent prompts to one process-wide gate. The gate is picked under a mutex: an installed
 * one if there is one, otherwise a polkit gate built on first use and then kept.
 */
#include "quoralin/backend/consent_gate.hpp"

#include <mutex>

#include <quoralin/platform_polkit/polkit_consent_gate.hpp>

namespace quoralin::backend {
namespace {

std::mutex& gate_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<platform::UserConsentGate>& installed_gate() {
    static std::shared_ptr<platform::UserConsentGate> gate;
    return gate;
}

std::shared_ptr<platform::UserConsentGate> current_gate() {
    std::lock_guard lock(gate_mutex());
    auto& gate = installed_gate();
    if (!gate) gate = platform::make_polkit_consent_gate();
    return gate;
}

}  // namespace

// The lock is released before confirm runs, so an open prompt does not block set_consent_gate; the
// returned shared_ptr keeps this gate alive meanwhile.
Status windows_hello_gate(std::string_view prompt) { return current_gate()->confirm(prompt); }

// After a null gate, the next prompt builds the polkit one.
void set_consent_gate(std::shared_ptr<platform::UserConsentGate> gate) {
    std::lock_guard lock(gate_mutex());
    installed_gate() = std::move(gate);
}

}  // namespace quoralin::backend
