#pragma once
// libpulse and libpulse-simple, opened when sound is first needed rather than at start.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/sample.h>
#include <pulse/simple.h>

#include <quoralin/result.hpp>

namespace quoralin::audio::pulse {

struct Library {
    decltype(&::pa_strerror) pa_strerror;
    decltype(&::pa_sample_spec_valid) pa_sample_spec_valid;
    decltype(&::pa_usec_to_bytes) pa_usec_to_bytes;
    decltype(&::pa_mainloop_new) pa_mainloop_new;
    decltype(&::pa_mainloop_free) pa_mainloop_free;
    decltype(&::pa_mainloop_get_api) pa_mainloop_get_api;
    decltype(&::pa_mainloop_prepare) pa_mainloop_prepare;
    decltype(&::pa_mainloop_poll) pa_mainloop_poll;
    decltype(&::pa_mainloop_dispatch) pa_mainloop_dispatch;
    decltype(&::pa_context_new) pa_context_new;
    decltype(&::pa_context_connect) pa_context_connect;
    decltype(&::pa_context_disconnect) pa_context_disconnect;
    decltype(&::pa_context_unref) pa_context_unref;
    decltype(&::pa_context_errno) pa_context_errno;
    decltype(&::pa_context_get_state) pa_context_get_state;
    decltype(&::pa_context_get_server_info) pa_context_get_server_info;
    decltype(&::pa_context_get_source_info_by_name) pa_context_get_source_info_by_name;
    decltype(&::pa_context_get_sink_info_list) pa_context_get_sink_info_list;
    decltype(&::pa_operation_get_state) pa_operation_get_state;
    decltype(&::pa_operation_cancel) pa_operation_cancel;
    decltype(&::pa_operation_unref) pa_operation_unref;
    decltype(&::pa_simple_new) pa_simple_new;
    decltype(&::pa_simple_free) pa_simple_free;
    decltype(&::pa_simple_read) pa_simple_read;
    decltype(&::pa_simple_write) pa_simple_write;
    decltype(&::pa_simple_drain) pa_simple_drain;
    decltype(&::pa_simple_get_latency) pa_simple_get_latency;
};

// Both libraries, opened and resolved on the first call; later calls answer that outcome.
Result<const Library*> library();

// For code that runs only once library() has succeeded.
inline const Library& loaded() { return **library(); }

}  // namespace quoralin::audio::pulse
