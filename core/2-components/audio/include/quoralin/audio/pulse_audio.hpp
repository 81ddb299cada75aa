#pragma once
// The PulseAudio back-end: streams over the simple API, device formats and the device list
// through the introspection API. Each stream has a server connection of its own; the device
// questions share one kept connection, one caller at a time, so one back-end serves any number
// of threads. A new back-end loads libpulse and connects on a thread of its own, unless it is
// told to wait for its warm_up().
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "quoralin/audio/audio_device.hpp"

namespace quoralin::audio {

struct PulseOptions {
    // A server address ("unix:/path/native"); none means libpulse's own choice (PULSE_SERVER,
    // then the user's server).
    std::optional<std::string> server;
    std::string application_name = "Quoralin";
    // How long connecting and one introspection request may take.
    std::chrono::milliseconds request_timeout{5000};
    // Off: libpulse is loaded on the first warm_up() or stream. The app's start leaves it for
    // after its first frame, where its libraries' loading no longer holds up the window's own.
    bool warm_up_at_once = true;
};

std::shared_ptr<AudioBackend> make_pulse_backend(PulseOptions options = {});

}  // namespace quoralin::audio
