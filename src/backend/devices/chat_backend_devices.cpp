/*
 * Forwards the device methods of ChatBackend to free functions that do the work. Each method wraps
 * its call in bridge_call together with its own name as text, so the name must be kept in step
 * when a method is renamed. The arguments are captured by reference and the result of bridge_call
 * is returned directly. The free functions have the same names as the methods, so the full
 * quoralin::backend:: prefix is needed: inside a member function the bare name would find the
 * method itself.
 */
#include "devices/device_operations.hpp"
#include "bridge/bridge_guard.hpp"
#include "quoralin/backend/chat_backend.hpp"

using namespace quoralin::backend;

QString ChatBackend::account_device_at(int index) const {
    return bridge_call("ChatBackend::account_device_at", [&] { return quoralin::backend::account_device_at(*this, index); });
}

void ChatBackend::refresh_account_devices() {
    return bridge_call("ChatBackend::refresh_account_devices", [&] { return quoralin::backend::refresh_account_devices(*this); });
}

void ChatBackend::begin_device_link(const QString& name, const QString& platform) {
    return bridge_call("ChatBackend::begin_device_link", [&] { return quoralin::backend::begin_device_link(*this, name, platform); });
}

void ChatBackend::refresh_device_link() {
    return bridge_call("ChatBackend::refresh_device_link", [&] { return quoralin::backend::refresh_device_link(*this); });
}

void ChatBackend::cancel_device_link() {
    return bridge_call("ChatBackend::cancel_device_link", [&] { return quoralin::backend::cancel_device_link(*this); });
}

void ChatBackend::approve_device_link() {
    return bridge_call("ChatBackend::approve_device_link", [&] { return quoralin::backend::approve_device_link(*this); });
}

void ChatBackend::deactivate_account_device(const QString& device_id) {
    return bridge_call("ChatBackend::deactivate_account_device", [&] { return quoralin::backend::deactivate_account_device(*this, device_id); });
}

void ChatBackend::connect_existing_account(const QString& manual_code, const QString& display_name) {
    return bridge_call("ChatBackend::connect_existing_account", [&] { return quoralin::backend::connect_existing_account(*this, manual_code, display_name); });
}

void ChatBackend::confirm_existing_account_sas() {
    return bridge_call("ChatBackend::confirm_existing_account_sas", [&] { return quoralin::backend::confirm_existing_account_sas(*this); });
}

void ChatBackend::cancel_existing_account_link() {
    return bridge_call("ChatBackend::cancel_existing_account_link", [&] { return quoralin::backend::cancel_existing_account_link(*this); });
}
