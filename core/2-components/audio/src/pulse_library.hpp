#pragma once
// libpulse and libpulse-simple, opened when sound is first needed rather than at start.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/sample.h>
#include <pulse/simple.h>

#include <quoralin/lazy_library/lazy_library.hpp>
#include <quoralin/common/result.hpp>

namespace quoralin::audio::pulse {

// Each from libpulse or libpulse-simple.
#define QUORALIN_PULSE_FUNCTIONS(X)                                                         \
    X(pulse, pa_strerror) X(pulse, pa_sample_spec_valid) X(pulse, pa_usec_to_bytes)         \
    X(pulse, pa_mainloop_new) X(pulse, pa_mainloop_free) X(pulse, pa_mainloop_get_api)      \
    X(pulse, pa_mainloop_prepare) X(pulse, pa_mainloop_poll) X(pulse, pa_mainloop_dispatch) \
    X(pulse, pa_context_new) X(pulse, pa_context_connect) X(pulse, pa_context_disconnect)   \
    X(pulse, pa_context_unref) X(pulse, pa_context_errno) X(pulse, pa_context_get_state)    \
    X(pulse, pa_context_get_server_info) X(pulse, pa_context_get_source_info_by_name)       \
    X(pulse, pa_context_get_sink_info_list) X(pulse, pa_operation_get_state)                \
    X(pulse, pa_operation_cancel) X(pulse, pa_operation_unref) X(simple, pa_simple_new)     \
    X(simple, pa_simple_free) X(simple, pa_simple_read) X(simple, pa_simple_write)          \
    X(simple, pa_simple_drain) X(simple, pa_simple_get_latency)

struct Library {
    QUORALIN_PULSE_FUNCTIONS(QUORALIN_LAZY_FIELD)
};

// Both libraries, opened and resolved on the first call; later calls answer that outcome.
Result<const Library*> library();

// For code that runs only once library() has succeeded.
inline const Library& loaded() { return **library(); }

}  // namespace quoralin::audio::pulse
