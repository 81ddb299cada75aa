#pragma once
// The wall clock of this harness process, as the standard library and Qt read it: a test moves it
// on to let a minute pass at once. The steady clock (Qt's timers, the waits) is not touched.
#include <chrono>

namespace quoralin::testing {

void advance_wall_clock(std::chrono::seconds by);

}  // namespace quoralin::testing
