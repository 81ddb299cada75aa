// quoralin-window-harness [--activation SERVER_BINARY] --shots DIR
// The real client (its start-up, ChatBackend, store and Main.qml) on a virtual display, with a
// person's checks driven from inside the event loop: a seeded data folder by default, or a
// fresh device against the local server with --activation. Every Qt warning fails the run, as
// does any check; the screenshots are kept in DIR.
#include <QDir>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "app/startup.hpp"
#include "support/app_process.hpp"
#include "window_content.hpp"
#include "window_scenario.hpp"

Q_IMPORT_QML_PLUGIN(Quoralin_Orvik_plugin)

namespace {

using namespace quoralin::testing;
namespace fs = std::filesystem;

Findings g_findings;
bool g_activation = false;
QString g_shots;
QtMessageHandler g_previous = nullptr;

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg) g_findings.add("Qt says: " + message);
    if (g_previous) g_previous(type, context, message);
}

void drive() {
    QQuickWindow* window = nullptr;
    for (int i = 0; i < 500 && !window; ++i) {
        for (QWindow* w : QGuiApplication::topLevelWindows())
            if (auto* q = qobject_cast<QQuickWindow*>(w); q && q->isExposed()) window = q;
        if (!window) QTest::qWait(20);
    }
    if (!window) {
        g_findings.add("the window never showed");
    } else {
        WindowDriver ui(window, g_findings, QDir(g_shots));
        if (g_activation) run_activation_scenario(ui);
        else run_chat_scenario(ui);
    }
    QGuiApplication::quit();
}

void on_application_created() {
    g_previous = qInstallMessageHandler(on_qt_message);
    QTimer::singleShot(0, drive);
}
Q_COREAPP_STARTUP_FUNCTION(on_application_created)

bool wait_for_server(const fs::path& data) {
    for (int i = 0; i < 200; ++i) {
        if (fs::exists(data / "ca.pem")) {
            const std::string probe = "curl -fsS --cacert '" + (data / "ca.pem").string() +
                                      "' https://localhost:8443/health >/dev/null 2>&1";
            if (std::system(probe.c_str()) == 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::string server_binary;
    std::vector<char*> qt_args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--activation" && i + 1 < argc) {
            g_activation = true;
            server_binary = argv[++i];
        } else if (arg == "--shots" && i + 1 < argc) {
            g_shots = QString::fromLocal8Bit(argv[++i]);
        } else {
            qt_args.push_back(argv[i]);
        }
    }
    if (g_shots.isEmpty()) {
        std::fprintf(stderr, "usage: %s [--activation SERVER_BINARY] --shots DIR\n", argv[0]);
        return 2;
    }
    QDir().mkpath(g_shots);
    TempFolder home("quoralin-window");
    const fs::path client = home.path() / "client";
    std::optional<AppProcess> server;
    if (g_activation) {
        const fs::path data = home.path() / "server";
        fs::create_directories(data);
        server.emplace(server_binary, home.path() / "server-home");
        if (!server->start({"serve", "--data", data.string(), "--port", "8443"}) || !wait_for_server(data)) {
            std::fprintf(stderr, "the local account server did not start\n");
            return 1;
        }
        ::setenv("SSL_CERT_FILE", (data / "ca.pem").c_str(), 1);
        fs::create_directories(client);
    } else if (auto seeded = seed_window_folder(client / "Quoralin"); !seeded) {
        std::fprintf(stderr, "seeding failed: %s\n", seeded.error().full().c_str());
        return 1;
    }
    ::setenv("LOCALAPPDATA", client.c_str(), 1);
    ::setenv("QV_SMOKE_TEST", "1", 1);

    int qt_argc = static_cast<int>(qt_args.size());
    qt_args.push_back(nullptr);
    const int code = quoralin::app::run_app(qt_argc, qt_args.data());
    if (server) server->terminate(std::chrono::seconds(10));

    for (const QString& line : g_findings.lines()) std::fprintf(stderr, "FAIL %s\n", line.toUtf8().constData());
    std::fprintf(stderr, "%lld findings; screenshots in %s\n", static_cast<long long>(g_findings.lines().size()),
                 g_shots.toUtf8().constData());
    return code != 0 ? code : (g_findings.lines().isEmpty() ? 0 : 1);
}
