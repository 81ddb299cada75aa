#include "wall_clock.hpp"

#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace {

std::atomic<long> g_ahead_s{0};

template <typename Function>
Function next_definition(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// These take the place of the C library's for the whole process (the executable's own
// definitions come first), so the wall clock of every library reads the moved time: the
// standard library's system clock asks the first, Qt's date and time the second.
extern "C" int clock_gettime(clockid_t clock, struct timespec* at) noexcept {
    static const auto real = next_definition<int (*)(clockid_t, struct timespec*)>("clock_gettime");
    const int rc = real(clock, at);
    if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) at->tv_sec += g_ahead_s.load();
    return rc;
}

extern "C" int gettimeofday(struct timeval* at, void* zone) noexcept {
    static const auto real = next_definition<int (*)(struct timeval*, void*)>("gettimeofday");
    const int rc = real(at, zone);
    if (rc == 0) at->tv_sec += g_ahead_s.load();
    return rc;
}

namespace quoralin::testing {

void advance_wall_clock(std::chrono::seconds by) { g_ahead_s += static_cast<long>(by.count()); }

}  // namespace quoralin::testing
