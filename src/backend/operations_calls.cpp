// Calls. No call can be active or waiting while nothing is selected and no session is loaded.
#include "quoralin/backend/backend_operations.hpp"
#include "quoralin/backend/operations_common.hpp"

namespace quoralin::backend {

void toggle_call(ChatBackend& backend) {
    if (backend.state().call_active) return;  // hang-up needs a running call session
    if (!backend.state().selected_conversation) {
        backend.setStatus(QStringLiteral("Сначала выберите прямой чат"));
        backend.setCall_phase(QStringLiteral("privacy_error"));
        backend.setCall_detail(QStringLiteral("Для звонка нужен выбранный прямой чат"));
        return;
    }
}

// The message window holds no call invitation to answer or reject.
void answer_call(ChatBackend&, int) {}
void answer_incoming_call(ChatBackend&) {}
void reject_incoming_call(ChatBackend&) {}

void toggle_call_mute(ChatBackend& backend) {
    if (!backend.state().call_active) return;
}

void refresh_call_state(ChatBackend& backend) {
    if (!backend.state().call_active) return;
}

void dismiss_call_feedback(ChatBackend& backend) {
    if (backend.state().call_active || backend.state().incoming_call) return;
    backend.setCall_phase(QStringLiteral("idle"));
    backend.setCall_detail(QString());
}

}  // namespace quoralin::backend
