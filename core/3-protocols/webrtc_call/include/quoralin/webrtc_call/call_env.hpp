#pragma once
// What a call session runs with besides its inputs: the sound devices, the log, the monotonic
// clock its limits are measured on (tests move it), the pool of blocking threads for the audio
// workers, and the maker of the peer connection's ICE transport.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <quoralin/media/transport.hpp>
#include <quoralin/webrtc_call/audio_devices.hpp>
#include <quoralin/webrtc_call/call_flags.hpp>

namespace quoralin::webrtc_call {

using CallInstant = std::chrono::steady_clock::time_point;
using CallClock = std::function<CallInstant()>;

// Threads for the audio workers. They end through the call's flags and channels; whoever owns
// the pool joins them once the call's runtime is gone (so nothing on it still holds a channel).
class BlockingPool {
public:
    BlockingPool() = default;
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool() { join(); }

    template <typename F>
    void run(F&& work) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back(std::forward<F>(work));
    }
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

struct CallEnvironment {
    std::shared_ptr<CallAudioDevices> devices;
    CallLog log = [](std::string_view) {};
    CallClock clock = [] { return std::chrono::steady_clock::now(); };
    BlockingPool* pool = nullptr;
    media::IceTransportFactory ice_factory;
    // Extra CA bundle for the HTTPS and WebSocket clients (empty: the build's default).
    std::string ca_file;
};

}  // namespace quoralin::webrtc_call
