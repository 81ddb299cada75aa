#include "pulse_library.hpp"

#include <quoralin/lazy_library.hpp>

namespace quoralin::audio::pulse {
namespace {

Result<Library> resolve() {
    static LazyLibrary pulse("libpulse.so.0");
    static LazyLibrary simple("libpulse-simple.so.0");
    Library l{};
    Status s;
#define QUORALIN_BIND(lib, name) \
    if (s = lib.bind(l.name, #name); !s) return fail(s.error())
    QUORALIN_BIND(pulse, pa_strerror);
    QUORALIN_BIND(pulse, pa_sample_spec_valid);
    QUORALIN_BIND(pulse, pa_usec_to_bytes);
    QUORALIN_BIND(pulse, pa_mainloop_new);
    QUORALIN_BIND(pulse, pa_mainloop_free);
    QUORALIN_BIND(pulse, pa_mainloop_get_api);
    QUORALIN_BIND(pulse, pa_mainloop_prepare);
    QUORALIN_BIND(pulse, pa_mainloop_poll);
    QUORALIN_BIND(pulse, pa_mainloop_dispatch);
    QUORALIN_BIND(pulse, pa_context_new);
    QUORALIN_BIND(pulse, pa_context_connect);
    QUORALIN_BIND(pulse, pa_context_disconnect);
    QUORALIN_BIND(pulse, pa_context_unref);
    QUORALIN_BIND(pulse, pa_context_errno);
    QUORALIN_BIND(pulse, pa_context_get_state);
    QUORALIN_BIND(pulse, pa_context_get_server_info);
    QUORALIN_BIND(pulse, pa_context_get_source_info_by_name);
    QUORALIN_BIND(pulse, pa_context_get_sink_info_list);
    QUORALIN_BIND(pulse, pa_operation_get_state);
    QUORALIN_BIND(pulse, pa_operation_cancel);
    QUORALIN_BIND(pulse, pa_operation_unref);
    QUORALIN_BIND(simple, pa_simple_new);
    QUORALIN_BIND(simple, pa_simple_free);
    QUORALIN_BIND(simple, pa_simple_read);
    QUORALIN_BIND(simple, pa_simple_write);
    QUORALIN_BIND(simple, pa_simple_drain);
    QUORALIN_BIND(simple, pa_simple_get_latency);
#undef QUORALIN_BIND
    return l;
}

}  // namespace

Result<const Library*> library() {
    // Never destroyed: a stream may still be closed by another static's destructor at exit.
    static const auto* const resolved = new Result<Library>(resolve());
    if (!*resolved) return fail(resolved->error());
    return &**resolved;
}

}  // namespace quoralin::audio::pulse
