#include "wall_clock.hpp"

#include <dlfcn.h>
#include <time.h>

#include <atomic>

namespace {

std::atomic<long> g_ahead_s{0};

}  // namespace

// Takes the place of the C library's for the whole process (the executable's own definition
// comes first), so the system clock of every library reads the moved time.
extern "C" int clock_gettime(clockid_t clock, struct timespec* at) noexcept {
    using Real = int (*)(clockid_t, struct timespec*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
    const int rc = real(clock, at);
    if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) at->tv_sec += g_ahead_s.load();
    return rc;
}

namespace quoralin::testing {

void advance_wall_clock(std::chrono::seconds by) { g_ahead_s += static_cast<long>(by.count()); }

}  // namespace quoralin::testing
