// Start-up of the backend state over real stores and a fake credential store.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <iterator>

#include <quoralin/credentials/credentials.hpp>
#include <quoralin/store/ingest.hpp>

#include "quoralin/backend/chat_backend_state.hpp"
#include "seeded_store.hpp"

namespace {

using namespace quoralin::testing;
namespace backend = quoralin::backend;
namespace records = quoralin::records;

// Shown in full by each start below that opens its store but restores no session, so a changed
// wording breaks several tests at once.
const QString kChecking = QStringLiteral("Проверяем сервер…");
const QString kReady = QStringLiteral("Сессия восстановлена · E2EE запускается");
const QString kNoKeyStore = QStringLiteral("Сессия восстановлена · хранилище E2EE недоступно");
// Only the beginning of the status: the reason that follows varies, so it is compared with
// startsWith.
const QString kStoreFailed = QStringLiteral("Не удалось открыть локальное хранилище: ");
// 64 hex digits, 32 bytes once decoded. A stored key of this form is taken as it is, while "zz"
// and "short" below are refused.
const std::string kKeyHex(64, 'a');

// The fixture is itself a seeded store, so tests call add_account() or make_backend() directly.
// Table tests build a Seed of their own for each row instead.
class StartupTest : public ::testing::Test, public SeededStore {};
using Seed = SeededStore;

// One row of the start-up table. The seed runs before the backend is built. The two flags are
// checked twice, against the properties and against the token and key in the state.
struct SessionCase {
    const char* name;
    std::function<void(Seed&)> seed;
    bool activated;
    bool e2ee_ready;
    QString status;
};

// Activation needs both an account and a token that is not blank; E2EE also needs a usable key. A
// damaged key therefore costs only the second flag, while a missing account or a locked credential
// store costs both.
TEST_F(StartupTest, SessionStatesGiveTheirFlagsAndStatus) {
    const SessionCase cases[] = {
        {"empty store", [](Seed&) {}, false, false, kChecking},
        // The session belongs to a device: without an account it is not even read.
        {"session but no account", [](Seed& t) { t.add_session(); }, false, false, kChecking},
        {"account without session", [](Seed& t) { t.add_account(); }, false, false, kChecking},
        {"session, new key", [](Seed& t) { t.add_account(); t.add_session(); }, true, true, kReady},
        {"session, stored key",
         [](Seed& t) {
             t.add_account();
             t.add_session();
             // put_raw stores the text as given, which lets a row plant a good or a broken key.
             t.credentials->put_raw("default-e2ee-pickle-key", kKeyHex);
         },
         true, true, kReady},
        {"session, damaged key",
         [](Seed& t) {
             t.add_account();
             t.add_session();
             t.credentials->put_raw("default-e2ee-pickle-key", "zz");
         },
         true, false, kNoKeyStore},
        {"legacy bare-token session", [](Seed& t) { t.add_account(); t.credentials->put_raw("default-session", "tok"); },
         true, true, kReady},
        {"blank token", [](Seed& t) { t.add_account(); t.add_session("  "); }, false, false, kChecking},
        {"locked credential store",
         [](Seed& t) {
             t.add_account();
             t.add_session();
             // Locked last, after the seeding: the session exists but cannot be read, and the
             // start ends as if there were none.
             t.credentials->locked = true;
         },
         false, false, kChecking},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each row. With the fixture's own store, the account of one row would
        // still be there in the next and hide what the row tests.
        Seed t;
        c.seed(t);
        auto b = t.make_backend();
        EXPECT_EQ(b->getActivated(), c.activated);
        EXPECT_EQ(b->getE2ee_ready(), c.e2ee_ready);
        EXPECT_EQ(b->getStatus(), c.status);
        // The properties must agree with the state behind them: a token is held exactly when the
        // backend is activated, a key exactly when E2EE is ready.
        EXPECT_EQ(b->state().session.access_token.has_value(), c.activated);
        EXPECT_EQ(b->state().session.e2ee_key.has_value(), c.e2ee_ready);
    }
}

// Follows the key through four starts over one store: not made without a session, made on the
// first start with one, read back on the next, and left alone when it is damaged.
TEST_F(StartupTest, KeyIsReadOnlyAfterASessionAndNeverReplaced) {
    add_account();
    {
        // The block ends this backend before the session is added, so the key found later comes
        // from the start that follows.
        auto b = make_backend();
        EXPECT_FALSE(credentials->raw("default-e2ee-pickle-key")) << "no session: no key is made";
    }
    add_session();
    auto first = make_backend();
    const auto stored = credentials->raw("default-e2ee-pickle-key");
    // Must stop here if there is no key: two absent values would compare equal below and the test
    // would pass without showing anything.
    ASSERT_TRUE(stored);
    auto second = make_backend();
    EXPECT_EQ(credentials->raw("default-e2ee-pickle-key"), stored) << "the second start reads the same key";
    EXPECT_EQ(first->state().session.e2ee_key, second->state().session.e2ee_key);

    // Replaces the good key with an unusable one. The start must neither overwrite it with a new
    // key nor drop the session, whose token is still read.
    credentials->put_raw("default-e2ee-pickle-key", "short");
    auto damaged = make_backend();
    EXPECT_EQ(credentials->raw("default-e2ee-pickle-key"), std::optional<std::string>("short"));
    EXPECT_EQ(damaged->state().session.access_token, std::optional<QString>(QStringLiteral("access-1")));
}

TEST_F(StartupTest, AccountListsAndSelection) {
    add_account("Анна");
    // The larger time wins: uid(11), at 2000, is selected over uid(10), at 1000, although it was
    // added second. Its number appears in hex in the id, 11 as 0b.
    add_conversation(uid(10), "Старый", 1000);
    add_conversation(uid(11), "Новый", 2000, uid(2));
    std::vector<Received> page;
    // Texts 0 to 59 get the ids uid(100) to uid(159) and times one millisecond apart, so their
    // order is fixed.
    for (int i = 0; i < 60; ++i)
        page.push_back({uid(100 + i), "text", "сообщение " + std::to_string(i), 1700000000000 + i});
    // Later than the last text (1700000001000 against 1700000000059), so the attachment is the
    // newest row and falls into the loaded page.
    page.push_back({uid(200), "attachment", R"({"mime":"application/pdf","file_name":"a.pdf","size":3})", 1700000001000});
    receive(uid(11), page);

    auto b = make_backend();
    EXPECT_EQ(b->getDevice_id(), QStringLiteral("00000000-0000-4000-8000-000000000001"));
    EXPECT_EQ(b->getDisplay_name(), QStringLiteral("Анна"));
    EXPECT_EQ(b->getConversation_count(), 2);
    EXPECT_EQ(b->getSelected_conversation_id(), QStringLiteral("00000000-0000-4000-8000-00000000000b"));
    EXPECT_EQ(b->getSelected_title(), QStringLiteral("Новый"));
    // 61 rows were received and the newest 50 are loaded: the attachment and texts 11 to 59. That
    // leaves 49 texts for the markdown cache checked below.
    EXPECT_EQ(b->getMessage_count(), 50);
    EXPECT_TRUE(b->getHas_older_messages()) << "60 messages, 50 shown: the older ten can be paged in from the start";
    EXPECT_EQ(b->getSelected_peer_id(), QString()) << "the peer is read by reloads, not at start-up";
    const auto& cache = b->state().timeline.markdown_cache;
    EXPECT_EQ(cache.size(), 49u) << "every loaded text message, the attachment not";
    EXPECT_FALSE(cache.contains(uid(200)));
    // Asserted, not expected, because at() throws on a missing id.
    ASSERT_TRUE(cache.contains(uid(159)));
    EXPECT_EQ(cache.at(uid(159)).html, "<p>сообщение 59</p>\n");
    EXPECT_EQ(b->message_plain_text(b->message_index_of(QString::fromStdString(uid(159).to_string()))), "сообщение 59");
    // Filling the lists at start-up does not count as a change: both revisions still stand at 0.
    EXPECT_EQ(b->getConversation_revision(), 0);
    EXPECT_EQ(b->getMessage_revision(), 0);
}

// The state read on its own thread from the start of the process is the one the first backend
// gets, the same as it would build itself; a later backend builds its own.
TEST_F(StartupTest, PreparedStateGoesToTheFirstBackendOnly) {
    add_account("Анна");
    add_session();
    add_conversation(uid(10), "Чат", 1000);
    receive(uid(10), {{uid(100), "text", "привет"}});
    EXPECT_EQ(backend::take_prepared_chat_backend_state(), nullptr) << "nothing prepared yet";
    int told = 0;
    // Registered with nothing prepared, this callback is dropped, not kept: after the preparation
    // below, told reaches 1 and not 2.
    backend::when_prepared_state_activated([&told] { ++told; });
    EXPECT_EQ(told, 0) << "nothing prepared to wait for";

    backend::prepare_chat_backend_state(services);
    backend::when_prepared_state_activated([&told] { ++told; });
    // make_backend() takes the prepared state. Once it returns, the callback registered just
    // before must already have run, exactly once.
    auto first = make_backend();
    EXPECT_EQ(told, 1) << "told once the restored session was read, before the backend took it";
    backend::when_prepared_state_activated([&told] { ++told; });
    EXPECT_EQ(told, 2) << "known already: at once";
    EXPECT_EQ(backend::take_prepared_chat_backend_state(), nullptr) << "the first backend took it";
    // Remembered so that the second backend can be shown to read the credentials again: a shared
    // state would leave the count unchanged.
    const int reads = credentials->reads;
    EXPECT_GT(reads, 0);
    EXPECT_TRUE(first->getActivated());
    EXPECT_EQ(first->getDisplay_name(), QStringLiteral("Анна"));
    EXPECT_EQ(first->getSelected_title(), QStringLiteral("Чат"));
    EXPECT_EQ(first->getMessage_count(), 1);

    auto second = make_backend();
    EXPECT_GT(credentials->reads, reads) << "built afresh";
    EXPECT_EQ(second->getSelected_title(), first->getSelected_title());
    EXPECT_EQ(second->state().session.e2ee_key, first->state().session.e2ee_key);
}

// A start that opens on the activation screen never tells what waits for the chats.
TEST_F(StartupTest, PreparedStateWithoutSessionTellsNothing) {
    add_account("Анна");
    backend::prepare_chat_backend_state(services);
    int told = 0;
    // Registered while a state is being prepared, and once more below after the backend took it.
    // Neither callback may run, since no session was restored.
    backend::when_prepared_state_activated([&told] { ++told; });
    auto b = make_backend();
    EXPECT_FALSE(b->getActivated());
    backend::when_prepared_state_activated([&told] { ++told; });
    EXPECT_EQ(told, 0);
}

// The conversation list and its selection do not depend on an account, but messages do. The
// credential store is not even asked, so its read count stays at 0.
TEST_F(StartupTest, ConversationsWithoutAccountLoadNoMessages) {
    add_conversation(uid(10), "Чат", 1000);
    receive(uid(10), {{uid(100), "text", "привет"}});
    auto b = make_backend();
    EXPECT_EQ(b->getSelected_title(), QStringLiteral("Чат"));
    EXPECT_EQ(b->getSelected_conversation_id(), QStringLiteral("00000000-0000-4000-8000-00000000000a"));
    EXPECT_EQ(b->getMessage_count(), 0);
    EXPECT_TRUE(b->getDevice_id().isEmpty());
    EXPECT_EQ(credentials->reads, 0);
}

TEST_F(StartupTest, NoStoreLeavesEveryDefault) {
    // Named so that it lasts to the end of the test; an unnamed temporary would be gone before the
    // backend is built.
    NoStoreDataFolder blocked;
    auto b = make_backend();
    EXPECT_FALSE(b->state().store);
    EXPECT_TRUE(b->getStatus().startsWith(kStoreFailed)) << b->getStatus().toStdString();
    EXPECT_EQ(b->getConversation_count(), 0);
    EXPECT_EQ(b->getVoice_volume(), 100);
    EXPECT_TRUE(b->getNotifications_enabled());
    EXPECT_EQ(credentials->reads, 0);
}

// A raw connection for preparing files the store must refuse.
class RawSqlite {
public:
    // SQLite reads the file only when a statement needs it, so a damaged file shows up in exec(),
    // not here. A handle is normally given out even when opening fails, and the destructor closes
    // it.
    explicit RawSqlite(const std::filesystem::path& path) { sqlite3_open(path.c_str(), &db_); }
    ~RawSqlite() { sqlite3_close(db_); }
    void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_); }

private:
    sqlite3* db_ = nullptr;
};

// Binary mode keeps each byte as it is on disk, which the before and after comparison needs. A
// file that cannot be opened reads as an empty string.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A client without its store cannot work: the status and the log say why and where, instead of a
// status that waits for the server; the file stays as it was and no account can be made over it.
TEST_F(StartupTest, StoreThatFailsToOpenIsShownAndLoggedAndLeftAlone) {
    add_account();
    add_session();
    const auto db_file = data_folder() / "client.sqlite3";
    const std::string where = db_file.string();
    {
        // The store as this build leaves it: every row in the file itself.
        RawSqlite raw(db_file);
        // Moves what is still in the write-ahead log into the main file and empties the log.
        // Without it the copy taken next could lack the latest rows. The block closes the
        // connection before the file is read.
        raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const std::string whole = file_bytes(db_file);
    std::string garbled = whole;
    // The first 100 bytes of an SQLite file are its header and begin with a fixed signature.
    // Overwriting them makes SQLite refuse the file as no database, while the pages behind stay
    // intact.
    for (std::size_t i = 0; i < 100; ++i) garbled[i] = static_cast<char>(0xa5 ^ i);
    struct Case {
        const char* what;
        std::function<void()> damage;
        QString status;
        const char* logged;
    };
    // Puts the given bytes in place of the store. The old -wal and -shm files go first, or SQLite
    // could apply leftover log pages to the new contents. The unnamed stream is flushed and closed
    // at the end of its statement, before a backend opens the file.
    const auto write = [&](const std::string& bytes) {
        std::filesystem::remove(data_folder() / "client.sqlite3-wal");
        std::filesystem::remove(data_folder() / "client.sqlite3-shm");
        std::ofstream(db_file, std::ios::binary | std::ios::trunc) << bytes;
    };
    const QString unreadable = QStringLiteral(
        "Не удалось открыть локальное хранилище: файл повреждён или не является базой данных · файл не изменён: ");
    // Each damage starts from the saved bytes or a made-up file, so no row depends on the one
    // before. The status must match in full, path included; the log only has to contain the given
    // part.
    const Case cases[] = {
        {"not a database", [&] { write(std::string(4096, 'x')); }, unreadable, "SQLITE_NOTADB"},
        {"garbled header", [&] { write(garbled); }, unreadable, "SQLITE_NOTADB"},
        {"truncated", [&] { write(whole.substr(0, whole.size() / 2)); }, unreadable, "SQLITE_CORRUPT"},
        {"stamped by a newer version",
         [&] {
             // A whole, readable store that only carries a higher user_version. The unnamed
             // connection closes at the end of its statement, so the stamp is written before the
             // backend looks.
             write(whole);
             RawSqlite(db_file).exec("PRAGMA user_version = 99");
         },
         QStringLiteral("Локальное хранилище записано более новой версией Quoralin · данные не изменены · обновите "
                        "приложение: "),
         "newer version"},
        {"a folder at its place",
         [&] {
             std::filesystem::remove(db_file);
             std::filesystem::create_directory(db_file);
         },
         QStringLiteral("Не удалось открыть локальное хранилище: на месте файла базы данных не файл: "), "not a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        // Taken after the damage, since what must stay unchanged is the damaged file. A folder has
        // no bytes to compare and is left out by the same check further down.
        const std::string before = std::filesystem::is_regular_file(db_file) ? file_bytes(db_file) : "";
        auto b = make_backend();
        EXPECT_FALSE(b->state().store);
        EXPECT_EQ(b->getStatus(), c.status + QString::fromStdString(where));
        EXPECT_EQ(b->getStore_failure(), b->getStatus());
        EXPECT_FALSE(b->getActivated());
        const std::string log = app_log();
        EXPECT_NE(log.find(std::string("local store unavailable: ")), std::string::npos) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        // No activation runs over it (linking needs the store and refuses without it).
        b->activate(QStringLiteral("invite"), QStringLiteral("Анна"));
        EXPECT_FALSE(b->getBusy());
        EXPECT_EQ(b->getStatus(), b->getStore_failure());
        // Ends the backend before the bytes are read again, so that a write made while closing
        // would be noticed too.
        b.reset();
        if (std::filesystem::is_regular_file(db_file)) {
            // A plain == inside EXPECT_TRUE keeps a failure from printing two whole database
            // files.
            EXPECT_TRUE(file_bytes(db_file) == before) << "the file changed";
        }
        std::error_code ignored;
        // remove_all clears a file as well as the folder of the last row, and with the error code
        // it does not throw.
        std::filesystem::remove_all(db_file, ignored);
    }
}

// What a crash between creating the file and filling it leaves holds nothing: a new, empty store.
TEST_F(StartupTest, EmptyStoreFileStartsAsANewStore) {
    const auto db_file = data_folder() / "client.sqlite3";
    std::filesystem::remove(data_folder() / "client.sqlite3-wal");
    std::filesystem::remove(data_folder() / "client.sqlite3-shm");
    // Leaves a file of zero bytes, which SQLite takes for an empty database, unlike the damaged
    // files of the test above.
    std::ofstream(db_file, std::ios::binary | std::ios::trunc).flush();
    auto b = make_backend();
    EXPECT_TRUE(b->state().store);
    EXPECT_EQ(b->getStatus(), kChecking);
    EXPECT_TRUE(b->getStore_failure().isEmpty());
}

// What the store skips while the app runs is in the app's log, not on a standard error nobody reads.
TEST_F(StartupTest, StoreNoticesReachTheAppLog) {
    add_account();
    auto b = make_backend();
    store::CachedEvent event;
    // 2^63 is 9223372036854775808, one more than the largest signed 64-bit integer, the widest
    // that SQLite stores.
    event.server_sequence = std::uint64_t{1} << 63;  // beyond what the store can hold
    event.conversation_id = uid(10);
    event.sender_device_id = uid(2);
    event.client_event_id = uid(102);
    event.event_kind = "message.olm.v1";
    event.created_at = records::UtcDateTime::from_unix_ms(1700000000000);
    // The batch goes to the store directly, not through a method of the backend. It succeeds as a
    // whole with the one event skipped, so only the count and the log tell of it.
    auto outcome = store::apply_sync_batch(db(), std::vector{event}, "cursor");
    ASSERT_TRUE(outcome) << outcome.error().full();
    EXPECT_EQ(outcome->skipped_events, 1u);
    const std::string log = app_log();
    EXPECT_NE(log.find("store: skipped sync event " + uid(102).to_string()), std::string::npos) << log;
}

// Values are read as QVariant so that numbers, flags and texts fit in one table.
struct PreferenceCase {
    const char* key;
    const char* value;
    std::function<QVariant(const ChatBackend&)> read;
    QVariant expected;
};

TEST_F(StartupTest, PreferencesFromMetadata) {
    const auto volume = [](const ChatBackend& b) { return QVariant(b.getVoice_volume()); };
    const auto notifications = [](const ChatBackend& b) { return QVariant(b.getNotifications_enabled()); };
    const auto previews = [](const ChatBackend& b) { return QVariant(b.getNotification_previews()); };
    const auto language = [](const ChatBackend& b) { return QVariant(b.getLanguage()); };
    const auto theme = [](const ChatBackend& b) { return QVariant(b.getTheme()); };
    // Joins the mode and the resulting flag, as in "reduced/1", so that one row checks both.
    const auto motion = [](const ChatBackend& b) { return QVariant(b.getMotion_mode() + u'/' + (b.getReduced_motion() ? u'1' : u'0')); };
    const auto emoji = [](const ChatBackend& b) { return QVariant(b.getProfile_status_emoji()); };
    // Volume is limited to 50..200, so 30 gives 50 and 250 gives 200. Text that is not a whole
    // number falls back to 100, and so does 99999999999, which is not limited to 200. Flags are
    // true for "1" and "TRUE" here; unknown words for language, theme and motion give the default.
    const PreferenceCase cases[] = {
        {"ui_voice_volume", "30", volume, 50},
        {"ui_voice_volume", "250", volume, 200},
        {"ui_voice_volume", "+120", volume, 120},
        {"ui_voice_volume", "-7", volume, 50},
        {"ui_voice_volume", "abc", volume, 100},
        {"ui_voice_volume", "-", volume, 100},
        {"ui_voice_volume", "", volume, 100},
        {"ui_voice_volume", " 120", volume, 100},
        {"ui_voice_volume", "+-5", volume, 100},
        {"ui_voice_volume", "99999999999", volume, 100},
        {"notifications_enabled", "TRUE", notifications, true},
        {"notifications_enabled", "1", notifications, true},
        {"notifications_enabled", "yes", notifications, false},
        {"notifications_enabled", "0", notifications, false},
        {"notification_previews", "false", previews, false},
        {"ui_language", "en", language, QStringLiteral("en")},
        {"ui_language", "de", language, QStringLiteral("ru")},
        {"ui_theme", "dark", theme, QStringLiteral("dark")},
        {"ui_theme", "Dark", theme, QStringLiteral("system")},
        {"ui_motion_mode", "reduced", motion, QStringLiteral("reduced/1")},
        {"ui_motion_mode", "full", motion, QStringLiteral("full/0")},
        {"ui_motion_mode", "slow", motion, QStringLiteral("system/0")},
        {"profile_status_emoji", "🔥", emoji, QStringLiteral("🔥")},
        {"profile_status_emoji", "", emoji, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        Seed t;
        t.set_meta(c.key, c.value);
        auto b = t.make_backend();
        EXPECT_EQ(c.read(*b), c.expected);
    }
    // Nothing was written to the fixture's own store, so these are the values for missing keys. A
    // missing emoji gives the default one, while a stored empty emoji stays empty.
    auto defaults = make_backend();
    EXPECT_TRUE(defaults->getScreenshots_allowed());
    EXPECT_EQ(defaults->getProfile_accent(), QStringLiteral("#4DA3FF"));
    EXPECT_EQ(defaults->getProfile_status_emoji(), QStringLiteral("💬"));
}

// Without a store there is nothing to read and the answer is true, which is why notifications stay
// enabled in NoStoreLeavesEveryDefault.
TEST(BoolPreference, NoStoreCountsAsTrue) {
    EXPECT_TRUE(backend::read_bool_preference(std::nullopt, "notifications_enabled"));
}

}  // namespace
