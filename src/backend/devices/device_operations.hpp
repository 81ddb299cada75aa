#pragma once
// The devices room's operations behind ChatBackend's invokables, one per invokable and of the
// same name. Each works on the object's state on the GUI thread.
#include <QString>

class ChatBackend;

namespace quoralin::backend {

// Account devices and device linking.
QString account_device_at(const ChatBackend& backend, int index);
void refresh_account_devices(ChatBackend& backend);
void begin_device_link(ChatBackend& backend, const QString& name, const QString& platform);
void refresh_device_link(ChatBackend& backend);
void cancel_device_link(ChatBackend& backend);
void approve_device_link(ChatBackend& backend);
void deactivate_account_device(ChatBackend& backend, const QString& device_id);
void connect_existing_account(ChatBackend& backend, const QString& manual_code, const QString& display_name);
void confirm_existing_account_sas(ChatBackend& backend);
void cancel_existing_account_link(ChatBackend& backend);

}  // namespace quoralin::backend
