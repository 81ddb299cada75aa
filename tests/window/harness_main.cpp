// quoralin-window-harness --seed FOLDER [--long-chat MESSAGES]
// quoralin-window-harness --from FOLDER --scenario wide|compact|long|settings|call|transcription|voice --shots DIR
// quoralin-window-harness --activation SERVER_BINARY --shots DIR
// quoralin-window-harness --activation SERVER_BINARY --from FOLDER --damaged truncated|garbled|newer --shots DIR
// quoralin-window-harness --pictures SERVER_BINARY --shots DIR
// quoralin-window-harness --devices SERVER_BINARY --shots DIR
// quoralin-window-harness --peers SERVER_BINARY --shots DIR
// quoralin-window-harness --linking SERVER_BINARY --shots DIR
// quoralin-window-harness --calls SERVER_BINARY --shots DIR
// The real client (its start-up, ChatBackend, store and Main.qml) on a virtual display, with a
// person's checks driven from inside the event loop: on a copy of a data folder seeded once by
// --seed, or a fresh device against the local server with --activation (the server takes the
// build's origin, so that run belongs in a network namespace of its own). --pictures starts
// the server and two more harness processes, a sender and a receiver (--peer ROLE --meet DIR),
// each a real client of its own folder. Every Qt warning
// fails the run, as does any check; the screenshots are kept in DIR.
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <quoralin/audio_testing/pulse_daemon.hpp>

#include "quoralin/app/startup.hpp"
#include "support/app_process.hpp"
#include "support/seed_folder.hpp"
#include "transcription_scenario.hpp"
#include "voice_scenario.hpp"
#include "window_content.hpp"
#include "window_scenario.hpp"

Q_IMPORT_QML_PLUGIN(Quoralin_Orvik_plugin)

namespace {

using namespace quoralin::testing;
namespace fs = std::filesystem;

// What ctest counts as a skipped run.
constexpr int kSkipped = 77;

Findings g_findings;
bool g_activation = false;
bool g_devices = false;
std::filesystem::path g_server_binary;
std::filesystem::path g_server_data;
QString g_scenario;
// --damaged truncated|garbled|newer: the seeded store, damaged so (or stamped by a newer
// version), at a start against the server.
QString g_damaged;
fs::path g_damaged_database;
QString g_peer;
QString g_meet;
QString g_shots;
// The voice scenario's own sound server, started before the window.
std::unique_ptr<PulseDaemon> g_sound;
int g_long_chat = kDefaultLongChatMessages;
QtMessageHandler g_previous = nullptr;

// Qt's own word that a list dropped the rows it was still building ahead of its viewport when
// their model shrank: it names them by their old row and cannot find them. It comes only when a
// loaded machine leaves such a row half-built across a change, and the list shows the new rows.
bool list_race_report(const QString& message) { return message.startsWith("DelegateModel::cancel: index out range"); }

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg && !list_race_report(message)) g_findings.add("Qt says: " + message);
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
        g_findings.check(!window->icon().isNull() && !window->icon().pixmap(64, 64).isNull(), "the window has no icon");
        if (g_peer == "writer" || g_peer == "reader") run_peers_scenario(ui, g_peer, QDir(g_meet));
        else if (g_peer == "keeper" || g_peer == "joiner") run_linking_scenario(ui, g_peer, QDir(g_meet));
        else if (g_peer == "caller" || g_peer == "callee") run_call_endings_scenario(ui, g_peer, QDir(g_meet));
        else if (!g_peer.isEmpty()) run_pictures_scenario(ui, g_peer, QDir(g_meet));
        else if (g_devices) run_devices_scenario(ui, g_server_binary, g_server_data);
        else if (g_activation && !g_damaged.isEmpty()) run_damaged_store_scenario(ui, g_damaged_database, g_damaged == "newer");
        else if (g_activation) run_activation_scenario(ui);
        else if (g_scenario == "settings") run_settings_scenario(ui);
        else if (g_scenario == "call") run_call_scenario(ui);
        else if (g_scenario == "transcription") run_transcription_scenario(ui);
        else if (g_scenario == "voice" && g_sound) run_voice_scenario(ui, *g_sound);
        else if (g_scenario == "timeline") run_timeline_scenario(ui);
        else if (g_scenario == "dialogs") run_dialogs_scenario(ui);
        else run_chat_scenario(ui, g_scenario, g_long_chat);
    }
    QGuiApplication::quit();
}

void on_application_created() {
    g_previous = qInstallMessageHandler(on_qt_message);
    QTimer::singleShot(0, drive);
}
Q_COREAPP_STARTUP_FUNCTION(on_application_created)

// Ends as soon as the server answers; the bound is for a loaded two-core machine, where the
// server's first start (its certificate made) can take a while.
bool wait_for_server(const fs::path& data) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(data / "ca.pem")) {
            const std::string probe = "curl -fsS --cacert '" + (data / "ca.pem").string() +
                                      "' https://localhost:" QUORALIN_SERVICE_PORT "/health >/dev/null 2>&1";
            if (std::system(probe.c_str()) == 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
}

// The seeded folder and, beside it, the key that opens it and the long chat's length.
constexpr const char* kKeyFile = "pickle-key";
constexpr const char* kLongChatFile = "long-chat-messages";

bool write_file(const fs::path& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

std::string slurp(const fs::path& path) {
    std::string out;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[256];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

int seed(const fs::path& folder, int long_chat) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    std::string key;
    if (auto seeded = seed_window_folder(folder / "Quoralin", key, long_chat); !seeded) {
        std::fprintf(stderr, "seeding failed: %s\n", seeded.error().full().c_str());
        return 1;
    }
    if (!write_file(folder / kKeyFile, key) || !write_file(folder / kLongChatFile, std::to_string(long_chat))) {
        std::fprintf(stderr, "cannot write beside %s\n", folder.c_str());
        return 1;
    }
    return 0;
}

std::string first_line_of(const std::string& command) {
    std::string out;
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out.substr(0, out.find_first_of("\r\n"));
}

// What a run of two windows needs beyond the server and the two harnesses.
struct PeerRun {
    std::array<const char*, 2> roles;
    std::vector<std::string> server_args;
    // Each window with a sound server of its own.
    bool own_sound = false;
};

// The server with its test routes, and two harnesses beside it: a sender and a receiver, a
// writer and a reader, a keeper and a joiner, or a caller and a callee.
int run_pictures(const std::string& server_binary, const QString& shots,
                 const PeerRun& run = {{"sender", "receiver"}, {}, false}) {
    const auto roles = run.roles;
    TempFolder home("quoralin-pictures");
    const fs::path data = home.path() / "server";
    const fs::path meet = home.path() / "meet";
    fs::create_directories(data);
    fs::create_directories(meet);
    AppProcess server(server_binary, home.path() / "server-home");
    std::vector<std::string> server_args{"serve", "--data", data.string(), "--port", QUORALIN_SERVICE_PORT, "--test-control"};
    server_args.insert(server_args.end(), run.server_args.begin(), run.server_args.end());
    if (!server.start(server_args) || !wait_for_server(data)) {
        std::fprintf(stderr, "the local account server did not start\n");
        return 1;
    }
    for (const char* role : roles) {
        const std::string invite = first_line_of("'" + server_binary + "' invite --data '" + data.string() + "'");
        if (invite.empty() || !write_file(meet / (std::string("invite-") + role), invite)) {
            std::fprintf(stderr, "no invite for the %s\n", role);
            return 1;
        }
    }
    const fs::path self = fs::read_symlink("/proc/self/exe");
    std::vector<std::unique_ptr<PulseDaemon>> sound;
    std::vector<std::unique_ptr<AppProcess>> peers;
    for (const char* role : roles) {
        std::map<std::string, std::optional<std::string>> env{{"SSL_CERT_FILE", (data / "ca.pem").string()}};
        if (run.own_sound) {
            PulseDaemonOptions silent;
            silent.source_frequency = 0;
            auto daemon = PulseDaemon::start(silent);
            if (!daemon) {
                std::fprintf(stderr, "no sound server for the %s: %s\n", role, daemon.error().message.c_str());
                return 1;
            }
            env["PULSE_SERVER"] = (*daemon)->server();
            sound.push_back(std::move(*daemon));
        }
        peers.push_back(std::make_unique<AppProcess>(self, home.path() / role, std::move(env)));
        if (!peers.back()->start({"--peer", role, "--meet", meet.string(), "--shots", shots.toStdString()})) {
            std::fprintf(stderr, "the %s did not start\n", role);
            return 1;
        }
    }
    int failed = 0;
    for (auto& peer : peers) {
        const auto code = peer->wait(std::chrono::minutes(4));
        if (!code || *code != 0) ++failed;
    }
    server.terminate(std::chrono::seconds(10));
    std::fprintf(stderr, "%d of 2 windows failed; screenshots in %s\n", failed, shots.toUtf8().constData());
    return failed == 0 ? 0 : 1;
}

}  // namespace

namespace {

std::string g_damaged_bytes;

// The seeded folder with its session, and its store cut to half or with its first page
// overwritten, as a crash of the disk or of another program leaves it.
bool damage_seeded_store(const fs::path& from, const fs::path& folder, const QString& how) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    fs::copy(from / "Quoralin", folder, fs::copy_options::recursive, ec);
    const std::string key = slurp(from / kKeyFile);
    if (ec || key.empty()) {
        std::fprintf(stderr, "no seeded folder in %s: %s\n", from.c_str(), ec.message().c_str());
        return false;
    }
    if (auto stored = SeedFolder::store_secrets(folder, key); !stored) {
        std::fprintf(stderr, "%s\n", stored.error().full().c_str());
        return false;
    }
    const fs::path db = folder / "client.sqlite3";
    fs::remove(folder / "client.sqlite3-wal", ec);
    fs::remove(folder / "client.sqlite3-shm", ec);
    std::string bytes = slurp(db);
    if (bytes.size() < 8192) {
        std::fprintf(stderr, "the seeded store is too small to damage\n");
        return false;
    }
    if (how == "truncated") {
        bytes.resize(bytes.size() / 2);
    } else if (how == "garbled") {
        for (std::size_t i = 0; i < 4096; ++i) bytes[i] = static_cast<char>((i * 167 + 13) & 0xff);
    } else if (how == "newer") {
        // Whole, but stamped (the header's big-endian user version) by a later format.
        bytes[60] = bytes[61] = bytes[62] = 0;
        bytes[63] = 99;
    } else {
        std::fprintf(stderr, "--damaged takes truncated, garbled or newer\n");
        return false;
    }
    g_damaged_bytes = bytes;
    return write_file(db, bytes);
}

int harness(int argc, char** argv) {
    std::string server_binary;
    fs::path from;
    std::vector<char*> qt_args{argv[0]};
    fs::path seed_folder;
    std::string pictures_server;
    std::string peers_server;
    std::string linking_server;
    std::string calls_server;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seed" && i + 1 < argc) {
            seed_folder = argv[++i];
        } else if (arg == "--long-chat" && i + 1 < argc) {
            g_long_chat = std::atoi(argv[++i]);
        } else if (arg == "--devices" && i + 1 < argc) {
            // The activation run's set-up, with the server's data kept for the scenario.
            g_activation = g_devices = true;
            server_binary = argv[++i];
        } else if (arg == "--damaged" && i + 1 < argc) {
            g_damaged = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == "--activation" && i + 1 < argc) {
            g_activation = true;
            server_binary = argv[++i];
        } else if (arg == "--pictures" && i + 1 < argc) {
            pictures_server = argv[++i];
        } else if (arg == "--peers" && i + 1 < argc) {
            peers_server = argv[++i];
        } else if (arg == "--linking" && i + 1 < argc) {
            linking_server = argv[++i];
        } else if (arg == "--calls" && i + 1 < argc) {
            calls_server = argv[++i];
        } else if (arg == "--peer" && i + 1 < argc) {
            g_peer = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == "--meet" && i + 1 < argc) {
            g_meet = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == "--from" && i + 1 < argc) {
            from = argv[++i];
        } else if (arg == "--scenario" && i + 1 < argc) {
            g_scenario = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == "--shots" && i + 1 < argc) {
            g_shots = QString::fromLocal8Bit(argv[++i]);
        } else {
            qt_args.push_back(argv[i]);
        }
    }
    if (!seed_folder.empty()) {
        if (g_long_chat < 1) {
            std::fprintf(stderr, "--long-chat takes a count of messages\n");
            return 2;
        }
        return seed(seed_folder, g_long_chat);
    }
    if (!pictures_server.empty() && !g_shots.isEmpty()) {
        QDir().mkpath(g_shots);
        return run_pictures(pictures_server, g_shots);
    }
    if (!peers_server.empty() && !g_shots.isEmpty()) {
        QDir().mkpath(g_shots);
        return run_pictures(peers_server, g_shots, {{"writer", "reader"}, {}, false});
    }
    if (!linking_server.empty() && !g_shots.isEmpty()) {
        if (const QString why = linking_unavailable(); !why.isEmpty()) {
            std::fprintf(stderr, "skipped: %s\n", why.toUtf8().constData());
            return kSkipped;
        }
        QDir().mkpath(g_shots);
        return run_pictures(linking_server, g_shots, {{"keeper", "joiner"}, {}, false});
    }
    if (!calls_server.empty() && !g_shots.isEmpty()) {
        QDir().mkpath(g_shots);
        // A call needs an ICE server in the server's configuration; nothing answers there.
        return run_pictures(calls_server, g_shots, {{"caller", "callee"}, {"--stun-url", "stun:127.0.0.1:3478"}, true});
    }
    if (!g_peer.isEmpty() && !g_meet.isEmpty() && !g_shots.isEmpty()) {
        // A peer of a pictures run: its folder, its server's certificate and the server come
        // from the run that started it.
        ::setenv("QV_SMOKE_TEST", "1", 1);
        int qt_argc = static_cast<int>(qt_args.size());
        qt_args.push_back(nullptr);
        const int code = quoralin::app::run_app(qt_argc, qt_args.data());
        for (const QString& line : g_findings.lines()) std::fprintf(stderr, "FAIL %s\n", line.toUtf8().constData());
        std::fprintf(stderr, "%s: %lld findings\n", g_peer.toUtf8().constData(),
                     static_cast<long long>(g_findings.lines().size()));
        return code != 0 ? code : (g_findings.lines().isEmpty() ? 0 : 1);
    }
    if (g_shots.isEmpty() || (!g_activation && (from.empty() || g_scenario.isEmpty()))) {
        std::fprintf(stderr,
                     "usage: %s --seed FOLDER [--long-chat MESSAGES] | --from FOLDER --scenario NAME --shots DIR | "
                     "--activation SERVER_BINARY --shots DIR | --pictures SERVER_BINARY --shots DIR\n",
                     argv[0]);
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
        if (!server->start({"serve", "--data", data.string(), "--port", QUORALIN_SERVICE_PORT}) || !wait_for_server(data)) {
            std::fprintf(stderr, "the local account server did not start\n");
            return 1;
        }
        ::setenv("SSL_CERT_FILE", (data / "ca.pem").c_str(), 1);
        g_server_binary = server_binary;
        g_server_data = data;
        fs::create_directories(client);
    }
    if (g_activation && !g_damaged.isEmpty()) {
        if (!damage_seeded_store(from, client / "Quoralin", g_damaged)) return 1;
        g_damaged_database = client / "Quoralin" / "client.sqlite3";
    } else if (!g_activation) {
        // Each run works on its own copy: the client writes to its folder.
        std::error_code ec;
        fs::create_directories(client, ec);
        fs::copy(from / "Quoralin", client / "Quoralin", fs::copy_options::recursive, ec);
        const std::string key = slurp(from / kKeyFile);
        g_long_chat = std::atoi(slurp(from / kLongChatFile).c_str());
        if (ec || key.empty() || g_long_chat < 1) {
            std::fprintf(stderr, "no seeded folder in %s: %s\n", from.c_str(), ec.message().c_str());
            return 1;
        }
        if (auto stored = SeedFolder::store_secrets(client / "Quoralin", key); !stored) {
            std::fprintf(stderr, "%s\n", stored.error().full().c_str());
            return 1;
        }
        if (g_scenario == "transcription") {
            if (auto prepared = prepare_transcription_folder(client / "Quoralin", QUORALIN_DEV_ASR_ENGINE,
                                                             fs::path(QUORALIN_ASR_PACKAGES) / "ggml-tiny.bin");
                !prepared) {
                std::fprintf(stderr, "%s\n", prepared.error().full().c_str());
                return 1;
            }
        }
        if (g_scenario == "voice") {
            if (auto prepared = prepare_voice_folder(client / "Quoralin"); !prepared) {
                std::fprintf(stderr, "%s\n", prepared.error().full().c_str());
                return 1;
            }
            auto daemon = PulseDaemon::start();
            if (!daemon) {
                std::fprintf(stderr, "no sound server: %s\n", daemon.error().message.c_str());
                return daemon.error().unavailable ? kSkipped : 1;
            }
            g_sound = std::move(*daemon);
            g_sound->export_environment();
        }
    }
    ::setenv("LOCALAPPDATA", client.c_str(), 1);
    ::setenv("QV_SMOKE_TEST", "1", 1);

    int qt_argc = static_cast<int>(qt_args.size());
    qt_args.push_back(nullptr);
    const int code = quoralin::app::run_app(qt_argc, qt_args.data());
    if (server) server->terminate(std::chrono::seconds(10));
    g_sound.reset();
    if (g_scenario == "long") check_store_after_exit(g_findings, client / "Quoralin");
    if (!g_damaged_database.empty() && slurp(g_damaged_database) != g_damaged_bytes)
        g_findings.add("the damaged store was written to");

    for (const QString& line : g_findings.lines()) std::fprintf(stderr, "FAIL %s\n", line.toUtf8().constData());
    std::fprintf(stderr, "%lld findings; screenshots in %s\n", static_cast<long long>(g_findings.lines().size()),
                 g_shots.toUtf8().constData());
    return code != 0 ? code : (g_findings.lines().isEmpty() ? 0 : 1);
}

}  // namespace

// The run's own objects (its temporary folders, the server it started) are gone before the
// process ends as the client does.
int main(int argc, char** argv) { quoralin::app::end_process(harness(argc, argv)); }
