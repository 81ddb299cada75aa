// Preferences and profile over a real store: what each shows, what it stores, what a restart reads.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLocale>
#include <functional>

#include "quoralin/backend/chat_backend_state.hpp"
#include "operation_fixture.hpp"

namespace {

using namespace quoralin::testing;

// Reads the store itself rather than a backend property, so a test sees what was really written. A
// failed read and an absent key both come back as nullopt.
std::optional<std::string> meta(const SeededStore& s, const std::string& key) {
    auto v = store::get_metadata(s.db(), key);
    return v ? *v : std::nullopt;
}

// One row: the call to make, the metadata key it should write, the exact text expected there and a
// check on the getters. Stored values are text whatever their type, so volume 120 is expected as
// "120" and a false switch as "0".
struct PreferenceCase {
    const char* name;
    std::function<void(ChatBackend&)> call;
    const char* key;
    const char* stored;
    std::function<bool(const ChatBackend&)> shown;
};

// Unrecognised input falls back instead of being refused, and matching is case-sensitive: "EN"
// becomes "ru" and "Dark" becomes "system". Volume is clamped to 50 to 200, so 10 is stored as
// "50" and 500 as "200", while 120 passes unchanged.
TEST(Preferences, EachNormalisesShowsAndStores) {
    const PreferenceCase cases[] = {
        {"language EN", [](ChatBackend& b) { b.update_language("EN"); }, "ui_language", "ru",
         [](const ChatBackend& b) { return b.getLanguage() == u"ru"; }},
        {"language en", [](ChatBackend& b) { b.update_language("en"); }, "ui_language", "en",
         [](const ChatBackend& b) { return b.getLanguage() == u"en"; }},
        {"theme Dark", [](ChatBackend& b) { b.update_theme("Dark"); }, "ui_theme", "system",
         [](const ChatBackend& b) { return b.getTheme() == u"system"; }},
        {"theme light", [](ChatBackend& b) { b.update_theme("light"); }, "ui_theme", "light",
         [](const ChatBackend& b) { return b.getTheme() == u"light"; }},
        {"motion reduced", [](ChatBackend& b) { b.update_motion_mode("reduced"); }, "ui_motion_mode", "reduced",
         [](const ChatBackend& b) { return b.getReduced_motion(); }},
        {"motion other", [](ChatBackend& b) { b.update_motion_mode("slow"); }, "ui_motion_mode", "system",
         [](const ChatBackend& b) { return !b.getReduced_motion() && b.getMotion_mode() == u"system"; }},
        {"volume low", [](ChatBackend& b) { b.update_voice_volume(10); }, "ui_voice_volume", "50",
         [](const ChatBackend& b) { return b.getVoice_volume() == 50; }},
        {"volume high", [](ChatBackend& b) { b.update_voice_volume(500); }, "ui_voice_volume", "200",
         [](const ChatBackend& b) { return b.getVoice_volume() == 200; }},
        {"volume inside", [](ChatBackend& b) { b.update_voice_volume(120); }, "ui_voice_volume", "120",
         [](const ChatBackend& b) { return b.getVoice_volume() == 120; }},
        {"screenshots off", [](ChatBackend& b) { b.update_preference("screenshots_allowed", false); },
         "screenshots_allowed", "0", [](const ChatBackend& b) { return !b.getScreenshots_allowed(); }},
        {"unknown key", [](ChatBackend& b) { b.update_preference("custom_switch", true); }, "custom_switch", "1",
         [](const ChatBackend& b) {
             // A key with no property of its own is still stored, but must not move a known
             // switch. The four getters are expected to be true because a new store has nothing
             // that turns them off.
             return b.getNotifications_enabled() && b.getNotification_previews() && b.getScreenshots_allowed() &&
                    b.getAuto_download_media();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each row keeps an earlier row's value from satisfying a later one, since
        // several rows write the same key.
        SeededStore s;
        auto b = s.make_backend();
        c.call(*b);
        EXPECT_TRUE(c.shown(*b));
        EXPECT_EQ(meta(s, c.key), std::optional<std::string>(c.stored));
        // Saving a preference announces nothing, so the status must still be the server-check
        // text.
        EXPECT_EQ(b->getStatus(), QStringLiteral("Проверяем сервер…"));
    }
}

TEST(Preferences, StoredValuesComeBackAfterARestartAndLanguageAlwaysBumpsTranscripts) {
    // The store is declared outside the inner block so that it outlives the first backend; the
    // second one opens the same data.
    SeededStore s;
    {
        auto b = s.make_backend();
        b->update_preference("screenshots_allowed", false);
        b->update_theme("dark");
        b->update_language("en");
        // Repeating the same language is deliberate: two calls must give revision 2, where
        // skipping an unchanged value would stop at 1. The screenshot and theme calls before them
        // must not count.
        b->update_language("en");
        EXPECT_EQ(b->getTranscript_revision(), 2);
    }
    // No update is called on this backend, so the values below can come only from the store.
    auto again = s.make_backend();
    EXPECT_FALSE(again->getScreenshots_allowed());
    EXPECT_EQ(again->getTheme(), u"dark");
    EXPECT_EQ(again->getLanguage(), u"en");
}

// The stock dialogs word their buttons, dates and sizes through Qt's own catalogues and the
// default locale: both follow the chosen language, there and back.
TEST(Preferences, QtsOwnTextsFollowTheLanguage) {
    SeededStore s;
    auto b = s.make_backend();
    // These are lambdas so that the text is looked up again after each switch; a string kept from
    // the first call would never change.
    const auto cancel = [] { return QCoreApplication::translate("QPlatformTheme", "Cancel"); };
    // A default-constructed QLocale copies the current default locale. 2048 bytes is 2 KiB,
    // printed with two decimals, so Russian gives "2,00" with a comma; the test compares just that
    // beginning and leaves the unit's wording open.
    const auto size = [] { return QLocale().formattedDataSize(2048); };
    b->update_language("ru");
    EXPECT_EQ(cancel(), QStringLiteral("Отмена"));
    EXPECT_EQ(QLocale().language(), QLocale::Russian);
    EXPECT_TRUE(size().startsWith(QStringLiteral("2,00"))) << size().toStdString();
    EXPECT_EQ(QLocale().standaloneMonthName(12), QStringLiteral("декабрь"));
    b->update_language("en");
    EXPECT_EQ(cancel(), QStringLiteral("Cancel"));
    EXPECT_EQ(QLocale().language(), QLocale::English);
    EXPECT_EQ(QLocale().standaloneMonthName(12), QStringLiteral("December"));
    // The return to Russian catches a switch that works once but cannot be undone.
    b->update_language("ru");
    EXPECT_EQ(cancel(), QStringLiteral("Отмена"));
}

// Input fields and the status they must produce. The accent is not part of a row because the test
// passes the same acceptable one each time, leaving the row's own fields as the cause of refusal.
struct ProfileRefusal {
    const char* name;
    QString display_name, username, bio, emoji;
    QString status;
};

// The name is checked before the username: the row with an empty name and "a-b" expects the name
// message. Length rows sit just past their limits, for example 13 emoji characters here against
// the 12 accepted in the next test. The euro-sign row is 33 × 3 = 99 bytes, over 96 although well
// under 80 characters.
TEST(Profile, RefusalsNameTheFirstBadFieldAndChangeNothing) {
    const QString kName = QStringLiteral("Имя должно содержать от 1 до 80 символов");
    const QString kUser = QStringLiteral("Имя пользователя: только латиница, цифры и _");
    const QString kLong = QStringLiteral("Профиль превышает допустимую длину");
    const ProfileRefusal cases[] = {
        {"blank name", "   ", "ok", "", "", kName},
        {"81 characters", QString(81, u'я'), "ok", "", "", kName},
        // 33 three-byte characters fit 80 characters but not the account row's 96 bytes.
        {"over 96 bytes", QString(33, QChar(0x20AC)), "ok", "", "", kName},
        {"cyrillic username", "Анна", "анна", "", "", kUser},
        {"hyphen", "Анна", "a-b", "", "", kUser},
        {"dot", "Анна", "a.b", "", "", kUser},
        {"inner space", "Анна", "a b", "", "", kUser},
        {"33 characters", "Анна", QString(33, u'a'), "", "", kUser},
        {"name before username", "", "a-b", "", "", kName},
        {"bio 161", "Анна", "", QString(161, u'б'), "", kLong},
        {"emoji 13", "Анна", "", "", QString(13, u'x'), kLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SeededStore s;
        s.add_account("Старое");
        auto b = s.make_backend();
        b->update_profile(c.display_name, c.username, c.bio, c.emoji, "#7C6CF2");
        EXPECT_EQ(b->getStatus(), c.status);
        EXPECT_EQ(b->getDisplay_name(), u"Старое");
        // The call passed #7C6CF2, so the default accent here and the missing metadata key below
        // show that a refusal also holds back the valid fields.
        EXPECT_EQ(b->getProfile_accent(), u"#4DA3FF");
        EXPECT_EQ(meta(s, "profile_accent"), std::nullopt);
        // Reads the account row as well, because a name that was written but not shown would pass
        // the property check.
        EXPECT_EQ((*store::load_local_account(s.db()))->display_name, "Старое");
    }
}

TEST(Profile, NormalisedValuesAreStoredShownAndReadBack) {
    SeededStore s;
    s.add_account("Старое");
    {
        auto b = s.make_backend();
        // Outer spaces and both leading @ signs are removed, so " @@anna_1 " becomes "anna_1".
        // Twelve characters is the longest emoji text accepted. An unknown accent does not refuse
        // the save; the default is shown instead.
        b->update_profile("  Анна  ", " @@anna_1 ", " о себе ", QString(12, u'x'), "#7c6cf2");
        EXPECT_EQ(b->getStatus(), u"Профиль сохранён");
        EXPECT_EQ(b->getDisplay_name(), u"Анна");
        EXPECT_EQ(b->getProfile_username(), u"anna_1");
        EXPECT_EQ(b->getProfile_bio(), u"о себе");
        EXPECT_EQ(b->getProfile_status_emoji(), QString(12, u'x'));
        EXPECT_EQ(b->getProfile_accent(), u"#4DA3FF");  // lower-case hex is not one of the six
        // An empty username is valid and clears the earlier one, unlike an empty name.
        b->update_profile("Анна", "", "", "", "#24A887");
        EXPECT_EQ(b->getProfile_accent(), u"#24A887");
        EXPECT_EQ(b->getProfile_username(), u"");
    }
    auto again = s.make_backend();
    EXPECT_EQ(again->getDisplay_name(), u"Анна");
    EXPECT_EQ(again->getProfile_accent(), u"#24A887");
    // The second save emptied this field, so reading back the twelve characters would mean the old
    // value had survived.
    EXPECT_EQ(again->getProfile_status_emoji(), u"");
}

TEST(Profile, AFailedWriteIsShownAndLeavesThePropertiesAlone) {
    SeededStore s;
    s.add_account("Старое");
    auto b = s.make_backend();
    // The trigger aborts just the insert of the profile_bio row. It belongs to the database file,
    // not to the connection that created it, so the backend's own connection meets it too.
    raw_sql(s.data_folder() / "client.sqlite3",
            "CREATE TRIGGER no_bio BEFORE INSERT ON client_metadata WHEN NEW.key = 'profile_bio' "
            "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    b->update_profile("Анна", "anna", "bio", "", "#24A887");
    EXPECT_TRUE(b->getStatus().startsWith(u"Не удалось сохранить профиль: ")) << b->getStatus().toStdString();
    // Name, username and accent were valid and their own rows are not blocked, yet none may be
    // shown: the properties change only once the whole save has succeeded.
    EXPECT_EQ(b->getDisplay_name(), u"Старое");
    EXPECT_EQ(b->getProfile_username(), u"");
    EXPECT_EQ(b->getProfile_accent(), u"#4DA3FF");
}

TEST(Profile, WithoutAStoreNothingHappens) {
    // Must come before the backend, which looks for its data folder while being built. Destruction
    // runs in reverse, so the backend is gone before the folder setting is restored.
    NoStoreDataFolder no_store;
    ChatBackend b;
    // Taken before the call, so the test depends on the status staying the same and not on its
    // wording.
    const QString before = b.getStatus();
    b.update_profile("Анна", "anna", "", "", "#24A887");
    EXPECT_EQ(b.getStatus(), before);
    EXPECT_EQ(b.getDisplay_name(), u"");
    // Preferences still show their new value.
    b.update_theme("dark");
    EXPECT_EQ(b.getTheme(), u"dark");
}

}  // namespace
