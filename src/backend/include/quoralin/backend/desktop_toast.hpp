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

// The two lines of one toast; a call invitation never shows its plaintext.
ToastLines toast_lines(std::string_view title, std::string_view text, bool is_call);

// Shows one toast on a thread of its own; failures are ignored. Whether to announce at all, and
// whether the text is the message or the hidden-preview text, the sync loop has decided.
void spawn_incoming_call_toast(std::string title, std::string text, bool is_call);

// Tests catch the toasts here; empty restores the desktop notifier.
using ToastSink = std::function<void(const ToastLines&)>;
void set_toast_sink(ToastSink sink);

}  // namespace quoralin::backend
