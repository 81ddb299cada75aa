#pragma once
// Desktop toasts for messages and call invitations that arrive while the window is hidden.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <quoralin/store/client_store.hpp>

namespace quoralin::backend {

struct ToastLines {
    std::string title;
    std::string body;
};

// The two lines of one toast. With previews off a message shows a fixed text instead of its
// own; a call invitation never shows its plaintext.
ToastLines toast_lines(std::string_view title, std::string_view text, bool is_call, bool previews);

// Shows one toast on a thread of its own; failures are ignored.
void spawn_incoming_call_toast(std::string title, std::string text, bool is_call, bool previews = true);

// What the sync thread calls for each new notification event: honours the two notification
// preferences as stored (a missing value counts as on). True when a toast was started.
bool announce_notification_event(const std::optional<client_core::store::ClientStore>& store, std::string_view title,
                                 std::string_view text, std::string_view content_kind);

// Tests catch the toasts here; empty restores the desktop notifier.
using ToastSink = std::function<void(const ToastLines&)>;
void set_toast_sink(ToastSink sink);

}  // namespace quoralin::backend
