#pragma once
// The calls room's operations behind ChatBackend's invokables, one per invokable and of the
// same name. Each works on the object's state on the GUI thread.
#include <QString>

class ChatBackend;

namespace quoralin::backend {

// Calls.
void toggle_call(ChatBackend& backend);
void answer_call(ChatBackend& backend, int index);
// Takes over the invitation at that row of the loaded messages (below 0 counts as 0).
void accept_incoming_call(ChatBackend& backend, int index);
void answer_incoming_call(ChatBackend& backend);
void reject_incoming_call(ChatBackend& backend);
void toggle_call_mute(ChatBackend& backend);
void refresh_call_state(ChatBackend& backend);
void dismiss_call_feedback(ChatBackend& backend);

}  // namespace quoralin::backend
