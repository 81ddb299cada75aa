#include "pulse_library.hpp"

#include <quoralin/lazy_library.hpp>

namespace quoralin::audio::pulse {
namespace {

Result<Library> resolve() {
    static LazyLibrary pulse("libpulse.so.0");
    static LazyLibrary simple("libpulse-simple.so.0");
    Library l{};
    QUORALIN_LAZY_BIND(pulse, l, pa_strerror);
    QUORALIN_LAZY_BIND(pulse, l, pa_sample_spec_valid);
    QUORALIN_LAZY_BIND(pulse, l, pa_usec_to_bytes);
    QUORALIN_LAZY_BIND(pulse, l, pa_mainloop_new);
    QUORALIN_LAZY_BIND(pulse, l, pa_mainloop_free);
    QUORALIN_LAZY_BIND(pulse, l, pa_mainloop_get_api);
    QUORALIN_LAZY_BIND(pulse, l, pa_mainloop_prepare);
    QUORALIN_LAZY_BIND(pulse, l, pa_mainloop_poll);
    QUORALIN_LAZY_BIND(pulse, l, pa_mainloop_dispatch);
    QUORALIN_LAZY_BIND(pulse, l, pa_context_new);
    QUORALIN_LAZY_BIND(pulse, l, pa_context_connect);
    QUORALIN_LAZY_BIND(pulse, l, pa_context_disconnect);
    QUORALIN_LAZY_BIND(pulse, l, pa_context_unref);
    QUORALIN_LAZY_BIND(pulse, l, pa_context_errno);
    QUORALIN_LAZY_BIND(pulse, l, pa_context_get_state);
    QUORALIN_LAZY_BIND(pulse, l, pa_context_get_server_info);
    QUORALIN_LAZY_BIND(pulse, l, pa_context_get_source_info_by_name);
    QUORALIN_LAZY_BIND(pulse, l, pa_context_get_sink_info_list);
    QUORALIN_LAZY_BIND(pulse, l, pa_operation_get_state);
    QUORALIN_LAZY_BIND(pulse, l, pa_operation_cancel);
    QUORALIN_LAZY_BIND(pulse, l, pa_operation_unref);
    QUORALIN_LAZY_BIND(simple, l, pa_simple_new);
    QUORALIN_LAZY_BIND(simple, l, pa_simple_free);
    QUORALIN_LAZY_BIND(simple, l, pa_simple_read);
    QUORALIN_LAZY_BIND(simple, l, pa_simple_write);
    QUORALIN_LAZY_BIND(simple, l, pa_simple_drain);
    QUORALIN_LAZY_BIND(simple, l, pa_simple_get_latency);
    return l;
}

}  // namespace

Result<const Library*> library() {
    const auto& resolved = resolved_once<&resolve>();
    if (!resolved) return fail(resolved.error());
    return &*resolved;
}

}  // namespace quoralin::audio::pulse
