#pragma once
// Desktop toasts for messages and call invitations that arrive while the window is hidden.
#include <functional>
#include <string>
#include <string_view>

namespace quoralin::backend {

struct ToastLines {
    std::string title;
    std::string body;
};

// The two lines of one toast in `language`; a call invitation never shows its plaintext. A
// message's typed text is shown as written; a body the client wrote (a voice note's preview,
// the hidden-preview text) is worded in the language too.
ToastLines toast_lines(std::string_view title, std::string_view text, bool is_call, std::string_view language = "ru",
                       bool body_typed = true);

// Where toasts go: the desktop notifier in the app (BackendServices::toast_sink).
using ToastSink = std::function<void(const ToastLines&)>;

// Shows one toast through `sink` on a thread of its own; failures are ignored. Whether to
// announce at all, and whether the text is the message or the hidden-preview text, the sync
// loop has decided.
void spawn_incoming_call_toast(ToastSink sink, std::string title, std::string text, bool is_call,
                               std::string language = "ru", bool body_typed = true);

}  // namespace quoralin::backend
