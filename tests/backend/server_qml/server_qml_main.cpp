// Qt Quick Test runner for windows over real backends and the real local account server: the
// server runs in this process on a loopback port, the consent gate answers yes, and `lab` lets
// a test give each new LabBackend (a ChatBackend built with the lab's services) a data folder and
// a credential store of its own.
#include <QDir>
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml/qqml.h>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <quoralin/platform/consent_gate.hpp>
#include <quoralin/platform/credential_store.hpp>

#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/chat_backend.hpp"
#include "support/account_server.hpp"

Q_IMPORT_QML_PLUGIN(Quoralin_Orvik_plugin)

namespace backend = quoralin::backend;
namespace platform = quoralin::platform;

class Lab : public QObject {
    Q_OBJECT
public:
    Lab() {
        ::setenv("SSL_CERT_FILE", (server_.dir() / "ca.pem").c_str(), 1);
        next_.service_target = server_.target();
        next_.consent_gate = gate_;
        current_ = this;
    }
    ~Lab() override { current_ = nullptr; }

    // The lab alive now; LabBackend takes its services from it.
    static Lab* current() { return current_; }
    backend::BackendServices services() const { return next_; }

    Q_INVOKABLE QString invite() { return QString::fromStdString(server_.invite()); }

    // The next LabBackend built opens a fresh data folder and an empty credential store.
    Q_INVOKABLE bool newDevice() {
        auto& dir = folders_.emplace_back(std::make_unique<QTemporaryDir>());
        if (!dir->isValid()) return false;
        next_.data_folder = std::filesystem::path(dir->path().toStdString()) / "Quoralin";
        next_.credential_stores = [credentials = std::make_shared<platform::MemoryCredentialStore>()](const auto&) {
            return credentials;
        };
        return true;
    }

    Q_INVOKABLE int consentPrompts() const { return static_cast<int>(gate_->prompts().size()); }

    // Where a test saves what the window showed, for a person to look at.
    Q_INVOKABLE QString shotPath(const QString& name) const {
        const QDir folder(QStringLiteral(QUORALIN_SERVER_QML_SHOTS));
        folder.mkpath(QStringLiteral("."));
        return folder.filePath(name + QStringLiteral(".png"));
    }

private:
    quoralin::testing::AccountServer server_;
    std::shared_ptr<platform::ScriptedConsentGate> gate_ = std::make_shared<platform::ScriptedConsentGate>();
    std::vector<std::unique_ptr<QTemporaryDir>> folders_;
    backend::BackendServices next_;
    static inline Lab* current_ = nullptr;
};

// A ChatBackend with the services of the lab's latest device, as QML builds one.
class LabBackend : public ChatBackend {
    Q_OBJECT
public:
    explicit LabBackend(QObject* parent = nullptr) : ChatBackend(Lab::current()->services(), parent) {}
};

class Setup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() {
        lab_ = std::make_unique<Lab>();
        qmlRegisterType<LabBackend>("Quoralin.Lab", 1, 0, "LabBackend");
    }
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->addImportPath(QStringLiteral(QUORALIN_QML_PLUGIN_DIR));
        engine->rootContext()->setContextProperty(QStringLiteral("lab"), lab_.get());
    }
    void cleanupTestCase() { lab_.reset(); }

private:
    std::unique_ptr<Lab> lab_;
};

QUICK_TEST_MAIN_WITH_SETUP(quoralin_server_windows, Setup)

#include "server_qml_main.moc"
