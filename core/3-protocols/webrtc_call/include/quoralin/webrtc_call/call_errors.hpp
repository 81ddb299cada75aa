#pragma once
// How a call's failure text is shown: a phase code and a user text, chosen by plain substring
// tests on the lower-cased text, microphone reasons first, then key reasons, else the network.
#include <string>
#include <string_view>

namespace quoralin::webrtc_call {

struct CallErrorClass {
    std::string code;     // "privacy_error" or "network_error"
    std::string message;  // shown as the call's detail
};

CallErrorClass classify_call_error(std::string_view text);

// Full lower-casing of UTF-8 text (invalid bytes are kept as they are).
std::string lower_utf8(std::string_view text);

}  // namespace quoralin::webrtc_call
