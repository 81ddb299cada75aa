#pragma once
// The wall clock of this harness process, as std::chrono::system_clock reads it: a test moves it
// on to let a minute pass at once. The steady clock (Qt's timers, the waits) is not touched.
#include <chrono>

namespace quoralin::testing {

void advance_wall_clock(std::chrono::seconds by);

}  // namespace quoralin::testing
