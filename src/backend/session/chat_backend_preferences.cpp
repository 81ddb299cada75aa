/*
 * Exposes the preference and profile operations as ChatBackend methods. Each method passes its own
 * name and a lambda to bridge_call, and the lambda calls the free function of the same name with
 * this object as the first argument.
 */
#include "session/session_operations.hpp"
#include "bridge/bridge_guard.hpp"
#include "quoralin/backend/chat_backend.hpp"

using namespace quoralin::backend;

// The full qualification is needed: inside the method the plain name finds the member, which does
// not take these arguments, and the call would not compile.
void ChatBackend::update_voice_volume(int percent) {
    return bridge_call("ChatBackend::update_voice_volume", [&] { return quoralin::backend::update_voice_volume(*this, percent); });
}

// The lambda captures the strings by reference, so it must not be kept beyond this call.
void ChatBackend::update_profile(const QString& display_name, const QString& username, const QString& bio, const QString& status_emoji, const QString& accent) {
    return bridge_call("ChatBackend::update_profile", [&] { return quoralin::backend::update_profile(*this, display_name, username, bio, status_emoji, accent); });
}

void ChatBackend::update_preference(const QString& key, bool enabled) {
    return bridge_call("ChatBackend::update_preference", [&] { return quoralin::backend::update_preference(*this, key, enabled); });
}

void ChatBackend::update_language(const QString& language) {
    return bridge_call("ChatBackend::update_language", [&] { return quoralin::backend::update_language(*this, language); });
}

void ChatBackend::update_theme(const QString& theme) {
    return bridge_call("ChatBackend::update_theme", [&] { return quoralin::backend::update_theme(*this, theme); });
}

void ChatBackend::update_motion_mode(const QString& mode) {
    return bridge_call("ChatBackend::update_motion_mode", [&] { return quoralin::backend::update_motion_mode(*this, mode); });
}
