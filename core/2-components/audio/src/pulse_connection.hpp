#pragma once
// One introspection connection to a PulseAudio server on a private main loop, with a time limit
// on connecting and on every request.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quoralin/common/result.hpp>

#include "pulse_library.hpp"
#include "quoralin/audio/audio_device.hpp"

namespace quoralin::audio::pulse {

struct ServerDefaults {
    std::string sink;    // empty when the server names none
    std::string source;
};

class Connection {
public:
    // `may_start_server`: libpulse may start the user's sound server when none runs.
    static Result<std::unique_ptr<Connection>> open(const std::optional<std::string>& server, const std::string& app,
                                                    std::chrono::milliseconds timeout, bool may_start_server = true);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Still connected, as far as the last exchange with the server showed.
    bool ready() const;

    Result<ServerDefaults> defaults();
    // The source's own sample format.
    Result<AudioFormat> source_format(const std::string& name);
    // Every sink's name in the server's order.
    Result<std::vector<std::string>> sink_names();

private:
    Connection(pa_mainloop* loop, pa_context* context, std::chrono::milliseconds timeout)
        : loop_(loop), context_(context), timeout_(timeout) {}
    // Runs the loop until `done()` or the time limit.
    template <typename Done>
    bool run_until(Done done);
    Status wait(pa_operation* op, const char* what);

    pa_mainloop* loop_;
    pa_context* context_;
    std::chrono::milliseconds timeout_;
};

// The text of a libpulse error code.
std::string error_text(int code);

}  // namespace quoralin::audio::pulse
