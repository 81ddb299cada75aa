// quoralin-memory-probe: the client (its start-up, ChatBackend, store and Main.qml) on the data
// folder LOCALAPPDATA names, driven from inside its event loop for bench/startup-bench. The chat
// the window opens is scrolled up page by page, each page asked for at the top of the loaded
// rows as a wheel turn there asks for it, until its first message shows; then it prints
//   messages N pages N ms N peak_kib N rss_kib N
// and ends. What one page cost on the GUI thread and where the resident memory lies go to stderr.
// bench/startup-bench runs it offscreen (the software renderer); for the figure a desktop's GL
// stack gives, run it on a seeded folder under xvfb-run with QT_QPA_PLATFORM=xcb.
// Exit status 1 when the window never showed or the history stopped coming in.
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "median.hpp"
#include "quoralin/app/startup.hpp"

Q_IMPORT_QML_PLUGIN(Quoralin_Orvik_plugin)

namespace {

int g_exit = 1;

QQuickItem* find_item(QQuickItem* item, const QString& name) {
    if (!item) return nullptr;
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = find_item(child, name)) return found;
    return nullptr;
}

bool until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeout_ms) return false;
        QTest::qWait(5);
    }
    return true;
}

long status_kib(const char* key) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key)) return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Resident memory by where it lives, largest first: the heap, anonymous maps (GL buffers,
// textures and JIT code of a software GL driver among them), shared segments, and each file.
std::string resident_by_kind() {
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly)) return "unknown";
    std::map<std::string, long> kib;
    std::string kind;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() >= 5 && words[0].contains('-') && !words[0].endsWith(':')) {
            const QByteArray path = words.size() >= 6 ? words[5] : QByteArray();
            if (path.isEmpty()) kind = "anonymous";
            else if (path.startsWith('[')) kind = path.toStdString();
            else if (path.startsWith("/SYSV")) kind = "SysV shared memory";
            else if (path.startsWith("/memfd:")) kind = path.toStdString();
            else kind = path.mid(path.lastIndexOf('/') + 1).toStdString();
        } else if (words.size() >= 2 && words[0] == "Rss:") {
            kib[kind] += words[1].toLong();
        }
    }
    std::vector<std::pair<long, std::string>> sorted;
    for (const auto& [name, size] : kib) sorted.emplace_back(size, name);
    std::sort(sorted.rbegin(), sorted.rend());
    std::string text;
    for (std::size_t i = 0; i < sorted.size() && i < 8; ++i)
        text += (i ? ", " : "") + sorted[i].second + " " + std::to_string(sorted[i].first / 1024) + " MiB";
    return text;
}

void drive() {
    QQuickWindow* window = nullptr;
    until([&] {
        for (QWindow* w : QGuiApplication::topLevelWindows())
            if (auto* q = qobject_cast<QQuickWindow*>(w); q && q->isExposed()) window = q;
        return window != nullptr;
    }, 20000);
    QObject* backend = window ? window->property("chatBackend").value<QObject*>() : nullptr;
    QQuickItem* list = nullptr;
    const auto count = [&] { return backend->property("message_count").toInt(); };
    if (!backend || !until([&] { return (list = find_item(window->contentItem(), QStringLiteral("messages"))) && count() > 0; }, 20000)) {
        std::fprintf(stderr, "memory probe: no timeline with messages showed\n");
        QGuiApplication::quit();
        return;
    }
    QElapsedTimer t;
    t.start();
    int pages = 0, stalls = 0;
    // Per page: the call that reads and places it, and from it to the next frame (the list's
    // layout and the new rows' delegates included).
    std::vector<double> call_ms, frame_ms;
    std::atomic<int> frames{0};  // counted on the render thread where there is one
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { ++frames; }, Qt::DirectConnection);
    const auto loading = [&] { return list->property("loadingOlder").toBool(); };
    while (backend->property("has_older_messages").toBool() && stalls < 3) {
        // The previous page puts the reader back at the row that was on top, once the list
        // has taken it in; only then is the top of the list where the next turn asks.
        until([&] { return !loading(); }, 5000);
        const int before = count();
        // A reader scrolling up has left the newest message: the list no longer follows it.
        list->setProperty("followTail", false);
        QMetaObject::invokeMethod(list, "positionViewAtBeginning");
        QCoreApplication::processEvents();
        const int frames_before = frames;
        QElapsedTimer page;
        page.start();
        QMetaObject::invokeMethod(list, "pageOlder");
        const double called = static_cast<double>(page.nsecsElapsed()) / 1e6;
        if (count() > before || until([&] { return count() > before; }, 5000)) {
            ++pages;
            stalls = 0;
            call_ms.push_back(called);
            window->update();
            if (until([&] { return frames > frames_before; }, 5000))
                frame_ms.push_back(static_cast<double>(page.nsecsElapsed()) / 1e6);
        } else {
            ++stalls;
        }
    }
    const qint64 ms = t.elapsed();
    // The last page's rows are laid out and drawn with the top of the chat on screen, and the
    // window rests there as a reader's does (the client gives freed heap back a second after
    // its last frame).
    list->setProperty("followTail", false);
    QMetaObject::invokeMethod(list, "positionViewAtBeginning");
    QTest::qWait(3000);
    const auto spread = [](std::vector<double> v) {
        if (v.empty()) return std::string("none");
        const double max = *std::max_element(v.begin(), v.end());
        char text[96];
        std::snprintf(text, sizeof text, "median %.1f ms, max %.1f ms", quoralin::bench::median(std::move(v)), max);
        return std::string(text);
    };
    std::fprintf(stderr, "memory probe: per page, the paging call %s; to the next frame %s\n", spread(call_ms).c_str(),
                 spread(frame_ms).c_str());
    std::fprintf(stderr, "memory probe: resident by kind: %s\n", resident_by_kind().c_str());
    std::printf("messages %d pages %d ms %lld peak_kib %ld rss_kib %ld\n", count(), pages, static_cast<long long>(ms),
                status_kib("VmHWM:"), status_kib("VmRSS:"));
    std::fflush(stdout);
    if (backend->property("has_older_messages").toBool())
        std::fprintf(stderr, "memory probe: older history stopped coming in after %d pages\n", pages);
    else
        g_exit = 0;
    QGuiApplication::quit();
}

void on_application_created() { QTimer::singleShot(0, drive); }
Q_COREAPP_STARTUP_FUNCTION(on_application_created)

}  // namespace

int main(int argc, char** argv) {
    const int code = quoralin::app::run_app(argc, argv);
    return code != 0 ? code : g_exit;
}
