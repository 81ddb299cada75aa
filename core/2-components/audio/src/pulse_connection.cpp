/*
 * Makes libpulse's asynchronous requests into blocking calls with a time limit by running a main
 * loop by hand. open() creates the loop and context and waits until the context is ready. Each
 * query then starts an operation whose callback fills a local variable, and wait() runs the loop
 * until that operation ends. Replies are handled on the calling thread and nothing here locks, so
 * callers must take turns on a connection.
 */
#include "pulse_connection.hpp"

namespace quoralin::audio::pulse {

std::string error_text(int code) {
    auto lib = library();
    const char* text = lib ? (*lib)->pa_strerror(code) : nullptr;
    return text ? text : "unknown PulseAudio error";
}

template <typename Done>
bool Connection::run_until(Done done) {
    // One deadline covers the whole wait, so a stream of unrelated events cannot prolong it.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // In microseconds, the unit pa_mainloop_prepare takes: with 5 s left the wait is capped at
        // 100000, a tenth of a second, before done() and the deadline are checked again.
        const int wait_ms = static_cast<int>(std::min<long long>(left.count(), 100000));
        if (loaded().pa_mainloop_prepare(loop_, wait_ms) < 0) return false;
        if (loaded().pa_mainloop_poll(loop_) < 0) return false;
        if (loaded().pa_mainloop_dispatch(loop_) < 0) return false;
    }
    return true;
}

Result<std::unique_ptr<Connection>> Connection::open(const std::optional<std::string>& server, const std::string& app,
                                                     std::chrono::milliseconds timeout, bool may_start_server) {
    if (auto lib = library(); !lib) return fail(lib.error());
    pa_mainloop* loop = loaded().pa_mainloop_new();
    if (!loop) return fail("cannot create a PulseAudio main loop");
    pa_context* context = loaded().pa_context_new(loaded().pa_mainloop_get_api(loop), app.c_str());
    if (!context) {
        loaded().pa_mainloop_free(loop);
        return fail("cannot create a PulseAudio context");
    }
    // From here the Connection owns loop and context, so the early returns below free both; until
    // now the loop had to be freed by hand.
    std::unique_ptr<Connection> connection(new Connection(loop, context, timeout));
    if (loaded().pa_context_connect(context, server ? server->c_str() : nullptr,
                                       may_start_server ? PA_CONTEXT_NOFLAGS : PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return fail("cannot connect to the sound server: " + error_text(loaded().pa_context_errno(context)));
    // A failed or terminated context also ends the wait, so a refused connection is reported
    // without using up the time limit.
    const bool settled = connection->run_until([context] {
        const pa_context_state_t s = loaded().pa_context_get_state(context);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!settled) return fail("the sound server did not answer in time");
    if (loaded().pa_context_get_state(context) != PA_CONTEXT_READY)
        return fail("cannot connect to the sound server: " + error_text(loaded().pa_context_errno(context)));
    return connection;
}

Connection::~Connection() {
    // The context works through the loop's API, so the loop is freed last.
    loaded().pa_context_disconnect(context_);
    loaded().pa_context_unref(context_);
    loaded().pa_mainloop_free(loop_);
}

// The state moves only while the loop runs. After an idle spell this can still be true for a
// server that has gone, and the next query finds out.
bool Connection::ready() const { return loaded().pa_context_get_state(context_) == PA_CONTEXT_READY; }

Status Connection::wait(pa_operation* op, const char* what) {
    if (!op) return fail(std::string(what) + ": " + error_text(loaded().pa_context_errno(context_)));
    const bool done = run_until([op] { return loaded().pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // Without the cancel, a late reply could make the callback write into the query's local
    // variable after the query has returned.
    if (!done) loaded().pa_operation_cancel(op);
    loaded().pa_operation_unref(op);
    if (!done) return fail(std::string(what) + ": the sound server did not answer in time");
    // This says only that the operation is over; a lost connection ends it too, perhaps with no
    // reply stored.
    return {};
}

Result<ServerDefaults> Connection::defaults() {
    ServerDefaults out;
    auto on_info = [](pa_context*, const pa_server_info* info, void* data) {
        auto* d = static_cast<ServerDefaults*>(data);
        if (!info) return;
        if (info->default_sink_name) d->sink = info->default_sink_name;
        if (info->default_source_name) d->source = info->default_source_name;
    };
    if (auto s = wait(loaded().pa_context_get_server_info(context_, on_info, &out), "read the server's defaults"); !s)
        return tl::unexpected(s.error());
    return out;
}

Result<AudioFormat> Connection::source_format(const std::string& name) {
    struct Reply {
        std::optional<AudioFormat> format;
    } reply;
    auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* data) {
        // The callback runs once with the source and again with `eol` set; for an unknown name
        // only the latter happens, leaving `format` empty.
        if (eol || !info) return;
        static_cast<Reply*>(data)->format = AudioFormat{info->sample_spec.channels, info->sample_spec.rate};
    };
    if (auto s = wait(loaded().pa_context_get_source_info_by_name(context_, name.c_str(), on_source, &reply),
                      "read the input format");
        !s)
        return tl::unexpected(s.error());
    if (!reply.format) return fail("the server does not know the input " + name);
    return *reply.format;
}

Result<std::vector<std::string>> Connection::sink_names() {
    std::vector<std::string> names;
    auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        // `info` is valid only during the callback, so the name is copied.
        if (eol || !info || !info->name) return;
        static_cast<std::vector<std::string>*>(data)->emplace_back(info->name);
    };
    if (auto s = wait(loaded().pa_context_get_sink_info_list(context_, on_sink, &names), "list the outputs"); !s)
        return tl::unexpected(s.error());
    return names;
}

}  // namespace quoralin::audio::pulse
