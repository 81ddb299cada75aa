#include "quoralin/app/startup.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QFontDatabase>
#include <QImageReader>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "quoralin/platform/app_log.hpp"
#include "quoralin/platform/data_folder.hpp"
#include "quoralin/platform/fatal.hpp"
#include "quoralin/platform/folder_lock.hpp"
#include "quoralin/app/heap_trim.hpp"
#include "quoralin/app/qt_log.hpp"
#include "quoralin/app/update_check.hpp"
#include "quoralin/app/window_icon.hpp"
#include "quoralin/backend/background_threads.hpp"
#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/chat_backend_state.hpp"
#include "quoralin/backend/ice_log.hpp"

namespace quoralin::app {
using platform::log_line;
using platform::install_fatal_hook;
using platform::log_panic;
using platform::run_guarded;
namespace {

// How long a closed window's process waits for its operation threads and sounds to end.
constexpr std::chrono::seconds kBackgroundWorkLimit{5};
// A second without a frame: past a page's anchor restore and a reload's settling.
constexpr std::chrono::milliseconds kHeapRest{1000};

bool gpu_render_node_present() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error))
        if (entry.path().filename().string().starts_with("renderD")) return true;
    return false;
}

// SIGTERM and SIGINT end the event loop the same way closing the window does, so a
// session logout still runs the orderly teardown.
int signal_pipe[2] = {-1, -1};

void on_quit_signal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(signal_pipe[1], &byte, 1);
}

std::unique_ptr<QSocketNotifier> install_quit_signals(QGuiApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe) != 0) return nullptr;
    auto notifier = std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &app, [] {
        char byte;
        [[maybe_unused]] ssize_t ignored = ::read(signal_pipe[0], &byte, 1);
        QGuiApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    return notifier;
}

void start_update_thread() {
    try {
        std::thread worker([ticket = backend::BackgroundThreadTicket()] {
            ::pthread_setname_np(::pthread_self(), "quoralin-update");
            run_guarded(update_check_worker);
        });
        worker.detach();
    } catch (const std::system_error& e) {
        log_line(std::string("cannot start update worker: ") + e.what());
    }
}

// The first text reads the system's font configuration: done on a thread of its own, that
// work overlaps the QML load instead of holding up the first frame; the thread is joined once
// the load returns.
std::thread warm_up_font_list() {
    try {
        return std::thread([] {
            ::pthread_setname_np(::pthread_self(), "quoralin-warmup");
            QFontDatabase::families();
        });
    } catch (const std::system_error& e) {
        log_line(std::string("cannot start the warm-up thread: ") + e.what());
        return {};
    }
}

// Qt lists the image formats on the first picture a window loads, and that loads and sets up
// every image plugin there is. The chats' first frame shows icons, so a window that opens on the
// chats lists them on a thread of its own while the window loads, instead of on the GUI thread at
// its first icon; the activation screen shows none and lists them once its first frame is shown,
// where the plugins' loading no longer holds the dynamic loader the window's own plugins wait for.
void warm_up_image_formats() {
    static std::once_flag listed;
    std::call_once(listed, [] {
        try {
            std::thread worker([ticket = backend::BackgroundThreadTicket()] {
                ::pthread_setname_np(::pthread_self(), "quoralin-images");
                QImageReader::supportedImageFormats();
            });
            worker.detach();
        } catch (const std::system_error& e) {
            log_line(std::string("cannot start the image warm-up thread: ") + e.what());
        }
    });
}

// So does libpulse's, with its sound-file libraries: the sound back-end connects once the first
// frame is shown.
void warm_up_after_first_frame() {
    warm_up_image_formats();
    backend::BackendServices::pulse_audio_backend()->warm_up();
}

// One process per data folder. Busy: the text to show, and this process must end. A folder that
// cannot be formed or locked leaves the process as it was without the lock (and so without
// taking back queue claims of an earlier run).
std::optional<std::string> lock_data_folder(std::optional<platform::DataFolderLock>& lock) {
    auto folder = platform::ensure_data_folder();
    if (!folder) {
        log_line("data folder not locked: " + folder.error().full());
        return std::nullopt;
    }
    auto acquired = platform::DataFolderLock::acquire(*folder);
    if (!acquired) {
        log_line("data folder not locked: " + acquired.error().full());
        return std::nullopt;
    }
    if (auto* busy = std::get_if<platform::DataFolderLock::Busy>(&*acquired))
        return platform::folder_in_use_text(*folder, *busy);
    lock.emplace(std::move(std::get<platform::DataFolderLock>(*acquired)));
    platform::keep_data_folder_private(*folder);
    return std::nullopt;
}

}  // namespace

int run_app(int argc, char** argv, const QUrl& root) {
    // Before any file is made: the database and its journals, the logs, the staged uploads and
    // the caches are this user's alone, whichever library creates them.
    platform::create_private_files_by_default();
    install_fatal_hook();
    qInstallMessageHandler(qt_message_handler);
    backend::send_ice_log_to_app_log();
    log_line("process started");

    // Held until the process ends, after the backend and its store are gone.
    std::optional<platform::DataFolderLock> folder_lock;
    if (auto busy = lock_data_folder(folder_lock)) {
        log_line(*busy);
        std::fprintf(stderr, "%s\n", busy->c_str());
        return kFolderInUseExitCode;
    }

    // The store, the keyring and the first lists are read while Qt and the window load.
    backend::prepare_chat_backend_state();

    if (::setenv("QT_QUICK_CONTROLS_STYLE", "Basic", 1) != 0) {
        log_panic(std::string("cannot set QT_QUICK_CONTROLS_STYLE to Basic: ") + std::strerror(errno));
        return platform::kFatalExitCode;
    }

    // The scene graph packs small images into atlas textures the size of the window rounded up
    // (2048x1024 at the usual size), each held whole from its first image on: 8 MiB of GL memory
    // for the few icons the window shows. Atlases of Qt's smallest size take them in 1 MiB steps.
    for (const char* side : {"QSG_ATLAS_WIDTH", "QSG_ATLAS_HEIGHT"})
        if (!qEnvironmentVariableIsSet(side)) qputenv(side, "512");

    // Without a GPU (no render node), the window is drawn by Qt Quick's own raster renderer
    // rather than by OpenGL in software: no GL driver is loaded and relocated on the GUI thread
    // before the first frame (the window showed over 100 ms later with it), and only what
    // changed is redrawn where Mesa rasterises the whole window for every frame. A backend the
    // user chose is kept.
    // Should OpenGL be chosen anyway: Qt's render thread only adds a hand-over to each frame
    // (a wheel turn that paged history in waited for the frame in flight, then drew a whole
    // frame more), and Mesa's rasteriser starts a thread per core, which for a chat window's
    // small redraws mostly wait on one another.
    if (!gpu_render_node_present()) {
        if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND") && !qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        if (!qEnvironmentVariableIsSet("QSG_RENDER_LOOP")) qputenv("QSG_RENDER_LOOP", "basic");
        if (!qEnvironmentVariableIsSet("LP_NUM_THREADS")) qputenv("LP_NUM_THREADS", "2");
    }

    log_line("creating QGuiApplication");
    std::unique_ptr<QGuiApplication> app(new (std::nothrow) QGuiApplication(argc, argv));
    std::unique_ptr<QSocketNotifier> quit_notifier;
    if (app) {
        quit_notifier = install_quit_signals(*app);
        // The window's icon, and the desktop entry a shell matches the window to.
        const QIcon icon = png_icon(QStringLiteral(":/qt/qml/Quoralin/Orvik/qml/assets/generated/app-icon-256.png"));
        if (icon.isNull()) log_line("the window icon could not be read");
        QGuiApplication::setWindowIcon(icon);
        QGuiApplication::setDesktopFileName(QStringLiteral("org.quoralin.Quoralin"));
    }

    std::thread warm_up;
    if (app) warm_up = warm_up_font_list();
    if (app) backend::when_prepared_state_activated(&warm_up_image_formats);

    log_line("creating QQmlApplicationEngine");
    std::unique_ptr<QQmlApplicationEngine> engine(new (std::nothrow) QQmlApplicationEngine());

    QMetaObject::Connection created;
    QMetaObject::Connection creation_failed;
    bool root_failed = false;
    if (!engine) {
        log_line("QQmlApplicationEngine allocation failed");
    } else {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        // Modules in plugins of their own (the video view), beside the executable as built and
        // as installed.
        engine->addImportPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../lib/quoralin/qml"));
        created = QObject::connect(engine.get(), &QQmlApplicationEngine::objectCreated, engine.get(),
                                   [](QObject* object, const QUrl&) {
                                       log_line(object ? "QML root object created"
                                                       : "QML root object creation returned null");
                                       // Only the start-up benchmark asks for these lines: the first
                                       // frame, then every later one, to see whether the window goes idle.
                                       auto* window = qobject_cast<QQuickWindow*>(object);
                                       if (window)
                                           QObject::connect(window, &QQuickWindow::frameSwapped, window,
                                                            &warm_up_after_first_frame,
                                                            static_cast<Qt::ConnectionType>(
                                                                Qt::QueuedConnection | Qt::SingleShotConnection));
                                       if (window) release_heap_at_rest(*window, kHeapRest);
                                       if (window && std::getenv("QUORALIN_LOG_FIRST_FRAME"))
                                           QObject::connect(window, &QQuickWindow::frameSwapped, window,
                                                            [frames = 0]() mutable {
                                                                if (frames < 5000)
                                                                    log_line(frames++ == 0 ? "first frame shown"
                                                                                           : "frame shown");
                                                            });
                                   });
        creation_failed = QObject::connect(engine.get(), &QQmlApplicationEngine::objectCreationFailed,
                                           engine.get(), [&root_failed](const QUrl&) {
                                               root_failed = true;
                                               log_line("QML root object creation failed");
                                           });
        log_line("loading Main.qml");
        engine->load(root);
        log_line("Main.qml load returned");
        if (warm_up.joinable()) warm_up.join();

        if (std::getenv("QV_SMOKE_TEST") == nullptr) start_update_thread();
    }

    if (warm_up.joinable()) warm_up.join();
    if (app) {
        // Without a root window nothing would ever end the loop: leave it at once.
        if (root_failed || !engine) QTimer::singleShot(0, app.get(), &QGuiApplication::quit);
        log_line("entering Qt event loop");
        QGuiApplication::exec();
        log_line("Qt event loop exited");
    } else {
        log_line("QGuiApplication allocation failed");
    }

    const int exit_code = root_failed || !engine ? 1 : 0;
    QObject::disconnect(created);
    QObject::disconnect(creation_failed);
    engine.reset();
    // A state no window took (its root failed) closes its store before the threads are waited for.
    backend::take_prepared_chat_backend_state().reset();
    // The backend is gone; its threads end before Qt and the libraries they still use do.
    if (const std::size_t left = backend::finish_background_work(kBackgroundWorkLimit); left > 0)
        log_line(std::to_string(left) + " background threads still running at exit");
    quit_notifier.reset();
    app.reset();
    return exit_code;
}

void end_process(int code) {
    std::fflush(nullptr);
    if (backend::background_work_finished()) std::exit(code);
    log_line("leaving without the exit handlers: background threads still run");
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace quoralin::app
