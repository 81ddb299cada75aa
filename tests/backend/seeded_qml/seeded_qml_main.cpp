// Qt Quick Test runner for the real ChatBackend over a seeded store: before any QML loads it
// fills a temporary data folder with an account and two conversations, and an in-memory
// credential store with a session. SeededBackend is a ChatBackend built with both.
#include <QQmlEngine>
#include <QtQml/qqml.h>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <quoralin/platform/credential_store.hpp>
#include <quoralin/store/account.hpp>
#include <quoralin/store/client_store.hpp>
#include <quoralin/store/conversations.hpp>

#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/chat_backend.hpp"

Q_IMPORT_QML_PLUGIN(Quoralin_Orvik_plugin)

namespace store = quoralin::client_core::store;
namespace records = quoralin::records;

namespace {

// What seed() made, for every SeededBackend.
struct Seeded {
    std::filesystem::path data_folder;
    std::shared_ptr<quoralin::platform::MemoryCredentialStore> credentials;
};
// The function-local static is built on the first call. Until seed() succeeds it holds an empty
// path and a null credential pointer, so no SeededBackend may be built earlier.
Seeded& seeded() {
    static Seeded s;
    return s;
}

// Bytes 6 and 8 carry the version 4 and variant bits of a UUID. The number goes into the last
// byte, so uid(10) and uid(11) differ there alone.
store::Uuid uid(std::uint8_t n) {
    std::array<std::uint8_t, 16> b{};
    b[6] = 0x40;
    b[8] = 0x80;
    b[15] = n;
    return store::Uuid(b);
}

// Stops at the first step that fails. seeded() is filled last, so a failed run leaves it in its
// default state.
bool seed(const QString& root) {
    ::setenv("LOCALAPPDATA", root.toLocal8Bit().constData(), 1);
    // The database has to lie in the same Quoralin folder that goes into seeded() below, or the
    // backends would be pointed at a folder without these rows.
    auto db = store::open_local_store(std::filesystem::path(root.toStdString()) / "Quoralin" / "client.sqlite3");
    if (!db) return false;
    if (!store::save_local_account(*db, {uid(50), uid(1), "Анна"})) return false;
    const std::pair<const char*, std::int64_t> rows[] = {{"Команда", 1000}, {"Мама", 2000}};
    // The two conversations become uid(10) and uid(11), clear of the uid(1) and uid(50) used for
    // the account.
    std::uint8_t n = 10;
    for (const auto& [title, created] : rows) {
        store::Conversation c{uid(n++), store::ConversationKind::group, {uid(1)}, records::UtcDateTime::from_unix_ms(created)};
        if (!store::save_conversation(*db, c, title, std::nullopt)) return false;
    }
    auto credentials = std::make_shared<quoralin::platform::MemoryCredentialStore>();
    if (!credentials->write("default-session", R"({"version":1,"access_token":"t","refresh_token":"",)"
                                               R"("access_expires_at":null,"refresh_expires_at":null})"))
        return false;
    seeded() = {std::filesystem::path(root.toStdString()) / "Quoralin", credentials};
    return true;
}

quoralin::backend::BackendServices seeded_services() {
    quoralin::backend::BackendServices services;
    services.data_folder = seeded().data_folder;
    // The lambda shares ownership of the one credential store and ignores its argument, so each
    // backend built here meets the session that seed() wrote.
    services.credential_stores = [credentials = seeded().credentials](const auto&) { return credentials; };
    return services;
}

}  // namespace

// A ChatBackend over the seeded folder and credentials, as QML builds one.
class SeededBackend : public ChatBackend {
    Q_OBJECT
public:
    explicit SeededBackend(QObject* parent = nullptr) : ChatBackend(seeded_services(), parent) {}
};

class Setup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() {
        // The folder is checked before its path is used. qFatal ends the run, since every QML test
        // would otherwise work on an empty store.
        if (!folder_.isValid() || !seed(folder_.path())) qFatal("cannot seed the test store");
        qmlRegisterType<SeededBackend>("Quoralin.Seeded", 1, 0, "SeededBackend");
    }
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->addImportPath(QStringLiteral(QUORALIN_QML_PLUGIN_DIR));
    }

private:
    // QTemporaryDir deletes its folder when destroyed, so it is a member and lives as long as
    // Setup instead of ending with the slot that seeds it.
    QTemporaryDir folder_;
};

QUICK_TEST_MAIN_WITH_SETUP(quoralin_seeded_backend, Setup)

#include "seeded_qml_main.moc"
