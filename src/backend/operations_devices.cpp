// Account devices and device linking. Without a store or a session every flow stops at its
// "unavailable" state.
#include "quoralin/backend/backend_operations.hpp"
#include "quoralin/backend/operations_common.hpp"
#include "quoralin/backend/text_rules.hpp"

namespace quoralin::backend {
namespace {

// Decides whether a device or linking request may go ahead and, where it may not, records the
// refusal in backend state. Refreshing and deactivating report through device_trust_state, linking
// through device_link_state, and connecting an existing account through the status text.
constexpr qsizetype kMaxDeviceNameChars = 80;

// A token alone is not enough: the store, the E2EE key and a device id that parses as a UUID must
// be there too.
bool session_ready(const ChatBackend& backend) {
    const auto& state = backend.state();
    return has_store(backend) && state.access_token && state.e2ee_key && parse_uuid_text(state.device_id);
}

}  // namespace

QString account_device_at(const ChatBackend&, int) { return {}; }

void refresh_account_devices(ChatBackend& backend) {
    // Leaves a running refresh alone; without this, a second call could overwrite "loading" with
    // "unavailable".
    if (backend.state().device_trust_state == u"loading") return;
    // Unlike session_ready, this does not ask for the E2EE key, so a session without one passes
    // here but is refused by begin_device_link.
    if (!has_store(backend) || !backend.state().access_token || !parse_uuid_text(backend.state().device_id)) {
        backend.setDevice_trust_state(QStringLiteral("unavailable"));
        return;
    }
}

void begin_device_link(ChatBackend& backend, const QString&, const QString&) {
    if (backend.state().device_link_state == u"creating") return;
    if (!session_ready(backend)) {
        backend.setDevice_link_state(QStringLiteral("unavailable"));
        return;
    }
}

// Both need a pending link, and none can exist yet.
void refresh_device_link(ChatBackend&) {}
void cancel_device_link(ChatBackend&) {}

void approve_device_link(ChatBackend& backend) {
    backend.setDevice_link_state(QStringLiteral("unavailable"));
}

void deactivate_account_device(ChatBackend& backend, const QString& device_id) {
    if (!session_ready(backend) || !parse_uuid_text(device_id)) {
        backend.setDevice_trust_state(QStringLiteral("unavailable"));
        return;
    }
}

void connect_existing_account(ChatBackend& backend, const QString&, const QString& display_name) {
    if (backend.state().busy || backend.state().activated) return;
    const QString name = trimmed_text(display_name);
    // Counts code points, not UTF-16 units: 80 emoji may take 160 QChars and still pass, while 81
    // are refused.
    const auto chars = name.toUcs4().size();
    if (name.isEmpty() || chars > kMaxDeviceNameChars) {
        backend.setStatus(QStringLiteral("Введите имя этого устройства"));
        return;
    }
    if (!has_store(backend)) {
        backend.setStatus(QStringLiteral("Локальное хранилище недоступно"));
        return;
    }
}

// No link record exists to confirm.
void confirm_existing_account_sas(ChatBackend& backend) {
    if (backend.state().busy) return;
}

void cancel_existing_account_link(ChatBackend& backend) {
    // Runs from whatever state the link is in, and drops the SAS text together with it so no old
    // code stays behind.
    backend.setTarget_link_state(QStringLiteral("idle"));
    backend.setTarget_link_sas(QString());
}

}  // namespace quoralin::backend
