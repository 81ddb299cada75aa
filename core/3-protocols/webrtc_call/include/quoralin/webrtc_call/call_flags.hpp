#pragma once
// The call's shared flags: atomic booleans under shared ownership, read and written with
// plain loads and stores from the GUI thread, the call runtime and the audio workers.
#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

namespace quoralin::webrtc_call {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

inline SharedFlag make_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

// Where the call's lines for the application log go; callable from any thread.
using CallLog = std::function<void(std::string_view)>;

}  // namespace quoralin::webrtc_call
