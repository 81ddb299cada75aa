#pragma once
// The consent check in front of every change of trusted devices: the backend's gate
// (BackendServices::consent_gate), the desktop's polkit gate unless a test gave another.
#include <string_view>

#include <quoralin/common/result.hpp>

namespace quoralin::backend {

struct BackendServices;

// Blocking, GUI thread only. A refusal's message is the text to show.
Status windows_hello_gate(const BackendServices& services, std::string_view prompt);

}  // namespace quoralin::backend
