#include "calls/call_operations.hpp"
#include "bridge/bridge_guard.hpp"
#include "quoralin/backend/chat_backend.hpp"

using namespace quoralin::backend;

void ChatBackend::toggle_call() {
    return bridge_call("ChatBackend::toggle_call", [&] { return quoralin::backend::toggle_call(*this); });
}

void ChatBackend::answer_call(int index) {
    return bridge_call("ChatBackend::answer_call", [&] { return quoralin::backend::answer_call(*this, index); });
}

void ChatBackend::answer_incoming_call() {
    return bridge_call("ChatBackend::answer_incoming_call", [&] { return quoralin::backend::answer_incoming_call(*this); });
}

void ChatBackend::reject_incoming_call() {
    return bridge_call("ChatBackend::reject_incoming_call", [&] { return quoralin::backend::reject_incoming_call(*this); });
}

void ChatBackend::toggle_call_mute() {
    return bridge_call("ChatBackend::toggle_call_mute", [&] { return quoralin::backend::toggle_call_mute(*this); });
}

void ChatBackend::refresh_call_state() {
    return bridge_call("ChatBackend::refresh_call_state", [&] { return quoralin::backend::refresh_call_state(*this); });
}

void ChatBackend::dismiss_call_feedback() {
    return bridge_call("ChatBackend::dismiss_call_feedback", [&] { return quoralin::backend::dismiss_call_feedback(*this); });
}
