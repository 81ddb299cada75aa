#pragma once
#include "window_driver.hpp"

namespace quoralin::testing {

// The seeded window at both sizes and in both themes, then the everyday actions.
void run_chat_scenario(WindowDriver& ui);
// The activation screen of a fresh device against the local server.
void run_activation_scenario(WindowDriver& ui);

}  // namespace quoralin::testing
