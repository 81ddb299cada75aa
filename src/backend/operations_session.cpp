// Window visibility, server check, activation and sync control.
#include "backend/backend_operations.hpp"
#include "backend/operations_common.hpp"
#include "backend/text_rules.hpp"

namespace quoralin::backend {

void set_app_visible(ChatBackend& backend, bool visible) {
    auto& state = backend.state_mut();
    state.app_visible = visible;
    state.app_visible_shared->store(visible);
}

void start_sync(ChatBackend& backend) {
    const auto& state = backend.state();
    if (state.sync_running) return;
    if (!state.access_token || !has_store(backend)) return;
}

// The service client is not wired in yet: no health request is made.
void check_server(ChatBackend&) {}

void activate(ChatBackend& backend, const QString& invite, const QString& display_name) {
    if (backend.state().busy) return;
    if (trimmed_text(invite).isEmpty() || trimmed_text(display_name).isEmpty()) {
        backend.setStatus(QStringLiteral("Введите приглашение и имя"));
        return;
    }
    // The activation worker is not wired in yet; busy stays false so a later call can run.
}

}  // namespace quoralin::backend
