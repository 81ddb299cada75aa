#pragma once
// The consent check in front of every change of trusted devices. The desktop's polkit gate by
// default; tests install a scripted one.
#include <memory>
#include <string_view>

#include <quoralin/platform/consent_gate.hpp>
#include <quoralin/common/result.hpp>

namespace quoralin::backend {

// Blocking, GUI thread only. A refusal's message is the text to show.
Status windows_hello_gate(std::string_view prompt);

// Empty restores the polkit gate.
void set_consent_gate(std::shared_ptr<platform::UserConsentGate> gate);

}  // namespace quoralin::backend
