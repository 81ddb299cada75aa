// Account devices and device linking. Without a store or a session every flow stops at its
// "unavailable" state.
#include "quoralin/backend/backend_operations.hpp"
#include "quoralin/backend/operations_common.hpp"
#include "quoralin/backend/text_rules.hpp"

namespace quoralin::backend {
namespace {

bool session_ready(const ChatBackend& backend) {
    const auto& state = backend.state();
    return has_store(backend) && state.access_token && state.e2ee_key && parse_uuid_text(state.device_id);
}

}  // namespace

QString account_device_at(const ChatBackend&, int) { return {}; }

void refresh_account_devices(ChatBackend& backend) {
    if (backend.state().device_trust_state == u"loading") return;
    if (!has_store(backend) || !backend.state().access_token || !parse_uuid_text(backend.state().device_id)) {
        backend.setDevice_trust_state(QStringLiteral("unavailable"));
        return;
    }
}

void approve_device_link(ChatBackend& backend) {
    backend.setDevice_link_state(QStringLiteral("unavailable"));
}

void deactivate_account_device(ChatBackend& backend, const QString& device_id) {
    if (!session_ready(backend) || !parse_uuid_text(device_id)) {
        backend.setDevice_trust_state(QStringLiteral("unavailable"));
        return;
    }
}

// No link record exists to confirm.
void confirm_existing_account_sas(ChatBackend& backend) {
    if (backend.state().busy) return;
}

}  // namespace quoralin::backend
