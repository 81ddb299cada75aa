// Preferences, profile and presence. Without a store nothing is written, but the properties
// still take the new values.
#include "backend/backend_operations.hpp"
#include "backend/operations_common.hpp"
#include "backend/text_rules.hpp"

#include <algorithm>
#include <limits>

namespace quoralin::backend {
namespace {

void bump_transcript_revision(ChatBackend& backend) {
    const int revision = backend.state().transcript_revision;
    backend.setTranscript_revision(revision == std::numeric_limits<int>::max() ? revision : revision + 1);
}

}  // namespace

void update_voice_volume(ChatBackend& backend, int percent) {
    backend.setVoice_volume(std::clamp(percent, 50, 200));
}

// Without a store the profile is left alone entirely, even for valid input.
void update_profile(ChatBackend& backend, const QString&, const QString&, const QString&, const QString&,
                    const QString&) {
    if (!has_store(backend)) return;
}

void update_preference(ChatBackend& backend, const QString& key, bool enabled) {
    if (key == u"notifications_enabled") backend.setNotifications_enabled(enabled);
    else if (key == u"notification_previews") backend.setNotification_previews(enabled);
    else if (key == u"screenshots_allowed") backend.setScreenshots_allowed(enabled);
    else if (key == u"auto_download_media") backend.setAuto_download_media(enabled);
}

void update_language(ChatBackend& backend, const QString& language) {
    backend.setLanguage(language == u"en" ? QStringLiteral("en") : QStringLiteral("ru"));
    // Transcript labels depend on the language, so they are re-read on every call.
    bump_transcript_revision(backend);
}

void update_theme(ChatBackend& backend, const QString& theme) {
    backend.setTheme(theme == u"light" || theme == u"dark" ? theme : QStringLiteral("system"));
}

void update_motion_mode(ChatBackend& backend, const QString& mode) {
    const QString value = mode == u"full" || mode == u"reduced" ? mode : QStringLiteral("system");
    backend.setMotion_mode(value);
    backend.setReduced_motion(value == u"reduced");
}

void refresh_presence(ChatBackend& backend) {
    if (!backend.state().access_token) return;
    if (!parse_uuid_text(backend.state().selected_peer_id)) {
        backend.setPeer_online(false);
        backend.setPeer_presence(QStringLiteral("Статус неизвестен"));
        return;
    }
}

}  // namespace quoralin::backend
