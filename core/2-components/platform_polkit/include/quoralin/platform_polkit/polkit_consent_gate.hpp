#pragma once
// The consent gate over polkit: CheckAuthorization on the system bus for this process, with
// user interaction allowed, so the desktop's authentication agent asks the user.
#include <memory>

#include "quoralin/platform/consent_gate.hpp"

namespace quoralin::platform::inline platform_polkit {

// No authority on the bus, or no agent that could ask: the unavailable text. The user
// dismissed or failed the dialog: the refusal text. Any other failure of the authority:
// "polkit availability check failed: " and its message.
std::unique_ptr<UserConsentGate> make_polkit_consent_gate();

}  // namespace quoralin::platform::inline platform_polkit
