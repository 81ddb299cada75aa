#pragma once
// The session room's operations behind ChatBackend's invokables, one per invokable and of the
// same name. Each works on the object's state on the GUI thread.
#include <QString>

class ChatBackend;

namespace quoralin::backend {

// Preferences and profile.
void update_voice_volume(ChatBackend& backend, int percent);
void update_profile(ChatBackend& backend, const QString& display_name, const QString& username, const QString& bio,
                    const QString& status_emoji, const QString& accent);
void update_preference(ChatBackend& backend, const QString& key, bool enabled);
void update_language(ChatBackend& backend, const QString& language);
void update_theme(ChatBackend& backend, const QString& theme);
void update_motion_mode(ChatBackend& backend, const QString& mode);

// Window visibility, server check, activation and sync.
void set_app_visible(ChatBackend& backend, bool visible);
void start_sync(ChatBackend& backend);
void check_server(ChatBackend& backend);
void activate(ChatBackend& backend, const QString& invite, const QString& display_name);

}  // namespace quoralin::backend
