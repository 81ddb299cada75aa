// Qt Quick Test runner for the real ChatBackend over a seeded store: before any QML loads it
// points the data folder at a temporary folder holding an account with two conversations and
// gives the backend an in-memory credential store holding a session.
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <cstdlib>
#include <memory>

#include <quoralin/platform/credential_store.hpp>
#include <quoralin/store/account.hpp>
#include <quoralin/store/client_store.hpp>
#include <quoralin/store/conversations.hpp>

#include "quoralin/backend/credential_source.hpp"

Q_IMPORT_QML_PLUGIN(Quoralin_Orvik_plugin)

namespace store = quoralin::client_core::store;
namespace records = quoralin::records;

namespace {

store::Uuid uid(std::uint8_t n) {
    std::array<std::uint8_t, 16> b{};
    b[6] = 0x40;
    b[8] = 0x80;
    b[15] = n;
    return store::Uuid(b);
}

bool seed(const QString& root) {
    ::setenv("LOCALAPPDATA", root.toLocal8Bit().constData(), 1);
    auto db = store::open_local_store(std::filesystem::path(root.toStdString()) / "Quoralin" / "client.sqlite3");
    if (!db) return false;
    if (!store::save_local_account(*db, {uid(50), uid(1), "Анна"})) return false;
    const std::pair<const char*, std::int64_t> rows[] = {{"Команда", 1000}, {"Мама", 2000}};
    std::uint8_t n = 10;
    for (const auto& [title, created] : rows) {
        store::Conversation c{uid(n++), store::ConversationKind::group, {uid(1)}, records::UtcDateTime::from_unix_ms(created)};
        if (!store::save_conversation(*db, c, title, std::nullopt)) return false;
    }
    auto credentials = std::make_shared<quoralin::platform::MemoryCredentialStore>();
    if (!credentials->write("default-session", R"({"version":1,"access_token":"t","refresh_token":"",)"
                                               R"("access_expires_at":null,"refresh_expires_at":null})"))
        return false;
    quoralin::backend::set_credential_store_factory([credentials] { return credentials; });
    return true;
}

}  // namespace

class Setup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() {
        if (!folder_.isValid() || !seed(folder_.path())) qFatal("cannot seed the test store");
    }
    void qmlEngineAvailable(QQmlEngine* engine) { engine->addImportPath(QStringLiteral("qrc:/qt/qml")); }

private:
    QTemporaryDir folder_;
};

QUICK_TEST_MAIN_WITH_SETUP(quoralin_seeded_backend, Setup)

#include "seeded_qml_main.moc"
