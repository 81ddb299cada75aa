// Preferences and profile. Preference writes that fail are not shown: the property
// keeps its new value and the next start shows what the store holds.
#include <QStringList>

#include <algorithm>
#include <limits>
#include <string>

#include <quoralin/platform/app_log.hpp>
#include <quoralin/store/account.hpp>

#include "session/session_operations.hpp"
#include "bridge/operations_common.hpp"
#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/store_text.hpp"
#include "quoralin/backend/text_rules.hpp"

namespace quoralin::backend {
namespace {

// Counted in UTF-8 bytes, not characters: 48 Cyrillic letters take 96 bytes and fit, 49 take 98
// and do not.
constexpr std::size_t kMaxAccountNameBytes = 96;

// Does nothing when no store is open, so the preference then lasts for this run only. A failed
// write is logged with the key but not the value.
void write_metadata(const ChatBackend& backend, std::string_view key, std::string_view value) {
    if (const auto& db = backend.state().store) {
        if (auto written = store::set_metadata(*db, key, value); !written)
            platform::log_line("write preference " + std::string(key) + ": " + written.error().full());
    }
}

// Counts code points rather than UTF-16 units: an emoji outside the basic plane is two QChars but
// counts as 1 here.
qsizetype characters(const QString& text) { return text.toUcs4().size(); }

// An empty name passes, because all_of is true for an empty range, so update_profile can clear the
// username. The ranges are spelled out because QChar's own letter test would also accept Cyrillic.
bool is_username(const QString& name) {
    if (characters(name) > 32) return false;
    return std::all_of(name.begin(), name.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
    });
}

// Matching is exact and case-sensitive: "#7C6CF2" is kept, while "#7c6cf2" or an empty string
// becomes the first entry, "#4DA3FF".
QString normalised_accent(const QString& accent) {
    static const QStringList accents{QStringLiteral("#4DA3FF"), QStringLiteral("#7C6CF2"), QStringLiteral("#24A887"),
                                     QStringLiteral("#E28A3B"), QStringLiteral("#D45D79"), QStringLiteral("#4E9AA8")};
    return accents.contains(accent) ? accent : accents.front();
}

// Writes the account name and the four profile keys; the first failure, if any.
std::optional<std::string> store_profile(const store::ClientStore& db, const QString& name,
                                         const std::vector<std::pair<const char*, QString>>& values) {
    std::optional<std::string> failure;
    // Keeps the first failure only; later writes still run and cannot replace it.
    auto note = [&](const Status& written) {
        if (!written && !failure) failure = written.error().message();
    };
    auto account = store::load_local_account(db);
    if (!account) {
        failure = account.error().message();
    } else if (*account) {
        // The loaded row is copied and only its name changed, so that the save writes the other
        // fields back as they were. When no row exists the name is skipped, and that is not a
        // failure.
        store::LocalAccount changed = **account;
        changed.display_name = to_utf8(name);
        note(store::save_local_account(db, changed));
    }
    // The keys are written even when the account could not be loaded or saved.
    for (const auto& [key, value] : values) note(store::set_metadata(db, key, to_utf8(value)));
    return failure;
}

}  // namespace

void update_voice_volume(ChatBackend& backend, int percent) {
    // Out-of-range input is pulled to the nearest bound: 20 becomes 50 and 250 becomes 200, and
    // the property and the store get the same value.
    const int volume = std::clamp(percent, 50, 200);
    backend.setVoice_volume(volume);
    write_metadata(backend, "ui_voice_volume", std::to_string(volume));
}

// Checks the fields before the first write, then saves, and sets the properties only after every
// write succeeded. A rejected field therefore changes nothing but the status line.
void update_profile(ChatBackend& backend, const QString& display_name, const QString& username, const QString& bio,
                    const QString& status_emoji, const QString& accent) {
    const QString name = trimmed_text(display_name);
    // Outer spaces go first, then each leading @: " @@user_1 " becomes "user_1", but "@ user_1"
    // keeps its inner space and fails is_username.
    QString handle = trimmed_text(username);
    while (handle.startsWith(u'@')) handle.remove(0, 1);
    const QString about = trimmed_text(bio);
    const QString emoji = trimmed_text(status_emoji);
    // The account row holds at most 96 bytes: a longer name would show here and be lost on restart.
    if (characters(name) < 1 || characters(name) > 80 || utf8_size(name) > kMaxAccountNameBytes) {
        backend.setStatus(QStringLiteral("Имя должно содержать от 1 до 80 символов"));
        return;
    }
    if (!is_username(handle)) {
        backend.setStatus(QStringLiteral("Имя пользователя: только латиница, цифры и _"));
        return;
    }
    if (characters(about) > 160 || characters(emoji) > 12) {
        backend.setStatus(QStringLiteral("Профиль превышает допустимую длину"));
        return;
    }
    const QString colour = normalised_accent(accent);
    const auto& db = backend.state().store;
    if (!db) return;
    const auto failure = store_profile(*db, name,
                                       {{"profile_username", handle},
                                        {"profile_bio", about},
                                        {"profile_status_emoji", emoji},
                                        {"profile_accent", colour}});
    if (failure) {
        backend.setStatus(QStringLiteral("Не удалось сохранить профиль: ") + from_utf8(*failure));
        return;
    }
    backend.setDisplay_name(name);
    backend.setProfile_username(handle);
    backend.setProfile_bio(about);
    backend.setProfile_status_emoji(emoji);
    backend.setProfile_accent(colour);
    backend.setStatus(QStringLiteral("Профиль сохранён"));
}

void update_preference(ChatBackend& backend, const QString& key, bool enabled) {
    const std::string name = to_utf8(key);
    write_metadata(backend, name, enabled ? "1" : "0");
    // Just these four keys have a property to follow; the write above takes whatever key it is
    // given.
    if (name == store::kNotificationsEnabledKey) backend.setNotifications_enabled(enabled);
    else if (name == store::kNotificationPreviewsKey) backend.setNotification_previews(enabled);
    else if (name == store::kScreenshotsAllowedKey) backend.setScreenshots_allowed(enabled);
    else if (name == store::kAutoDownloadMediaKey) backend.setAuto_download_media(enabled);
}

void update_language(ChatBackend& backend, const QString& language) {
    // Whatever is not "en" becomes "ru", so the property and the store hold one of these two.
    const QString value = language == u"en" ? QStringLiteral("en") : QStringLiteral("ru");
    backend.setLanguage(value);
    write_metadata(backend, "ui_language", to_utf8(value));
    // Transcript labels depend on the language, so they are re-read on every call.
    bump_transcript_revision(backend);
}

void update_theme(ChatBackend& backend, const QString& theme) {
    // An unknown name falls back to "system" instead of being kept.
    const QString value = theme == u"light" || theme == u"dark" ? theme : QStringLiteral("system");
    backend.setTheme(value);
    write_metadata(backend, "ui_theme", to_utf8(value));
}

void update_motion_mode(ChatBackend& backend, const QString& mode) {
    const QString value = mode == u"full" || mode == u"reduced" ? mode : QStringLiteral("system");
    backend.setMotion_mode(value);
    // Only an explicit "reduced" sets the flag; "full" and "system" clear it.
    backend.setReduced_motion(value == u"reduced");
    write_metadata(backend, "ui_motion_mode", to_utf8(value));
}

}  // namespace quoralin::backend
