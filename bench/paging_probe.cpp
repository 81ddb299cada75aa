// quoralin-paging-probe: the client on the data folder LOCALAPPDATA names, its long chat paged
// back by wheel turns at the top of the loaded rows, as a reader scrolling up turns it. For every
// page it times the turn from the event to the window's next frame (the page's read, the model's
// splice, the list's layout and the new rows' delegates, all inside that frame), and as the
// baseline of the same run a wheel turn that only scrolls the rows held. Prints on one line
//   pages N held N turn_median MS turn_max MS call_median MS plain_median MS plain_max MS
//   all_median MS all_max MS
// where the first figures are of the pages taken at HELD (default 9000) or more loaded rows and
// all_* of every page; PAGES stops after that many. Exit status 1 when the window never showed or the history stopped coming in.
#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "median.hpp"
#include "quoralin/app/startup.hpp"

Q_IMPORT_QML_PLUGIN(Quoralin_Orvik_plugin)

namespace {

using Clock = std::chrono::steady_clock;

int g_exit = 1;

double ms_between(Clock::time_point from, std::int64_t to_ns) {
    return static_cast<double>(to_ns - std::chrono::duration_cast<std::chrono::nanoseconds>(from.time_since_epoch()).count()) /
           1e6;
}

// The frames the window swaps and when the last one was, as the render thread sees them. A
// frame is counted by its synchronisation with the scene, which holds the GUI thread: a frame
// swapped while a turn was still being handled was synchronised before it and shows none of it.
struct FrameClock {
    std::atomic<int> syncs{0};
    std::atomic<int> frames{0};  // the synchronisation the last swapped frame was made from
    std::atomic<std::int64_t> last_ns{0};
    std::atomic<std::int64_t> sync_ns{0};  // when the last synchronisation began
    void watch(QQuickWindow* window) {
        QObject::connect(
            window, &QQuickWindow::beforeSynchronizing, window,
            [this] {
                ++syncs;
                sync_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
            },
            Qt::DirectConnection);
        QObject::connect(
            window, &QQuickWindow::frameSwapped, window,
            [this] {
                last_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
                frames = syncs.load();
            },
            Qt::DirectConnection);
    }
    // Runs the event loop as the client's own runs it (no sleeping between turns) until a frame
    // synchronised after `seen` (a value of `syncs`) is swapped; its time, or a negative value
    // after `timeout_ms`.
    std::int64_t next(QQuickWindow* window, int seen, int timeout_ms) {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (frames > seen) loop.quit();
        });
        QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
        poll.start(0);
        window->update();
        if (frames <= seen) loop.exec();
        // The client's own loop deletes what was released in it (delegates scrolled away) as it
        // goes; this nested one leaves that to the loop it runs in, which here never runs again
        // until the end: rows released over the whole probe would stay alive for the script
        // engine to mark on every collection.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return frames > seen ? last_ns.load() : -1;
    }
};

void turn(QQuickWindow* window, QPointF at, int delta) {
    QWheelEvent event(at, window->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QGuiApplication::sendEvent(window, &event);
}

void drive() {
    QQuickWindow* window = nullptr;
    [[maybe_unused]] const bool exposed = QTest::qWaitFor([&] {
        for (QWindow* w : QGuiApplication::topLevelWindows())
            if (auto* q = qobject_cast<QQuickWindow*>(w); q && q->isExposed()) window = q;
        return window != nullptr;
    }, 20000);
    QObject* backend = window ? window->property("chatBackend").value<QObject*>() : nullptr;
    QQuickItem* list = nullptr;
    const auto count = [&] { return backend->property("message_count").toInt(); };
    if (!backend || !QTest::qWaitFor([&] {
            list = window->findChild<QQuickItem*>(QStringLiteral("messages"));
            return list && count() > 0;
        }, 20000)) {
        std::fprintf(stderr, "paging probe: no timeline with messages showed\n");
        QGuiApplication::quit();
        return;
    }
    const int held_from = std::getenv("HELD") ? std::atoi(std::getenv("HELD")) : 9000;
    // PAGES: at most that many pages, for a quick look at the first ones.
    const int most = std::getenv("PAGES") ? std::atoi(std::getenv("PAGES")) : 1 << 30;
    // TRACE: every page's figures on stderr, to see where in the history the slow ones lie.
    const bool trace = std::getenv("TRACE") != nullptr;
    FrameClock clock;
    clock.watch(window);
    const auto settle = [&] {
        // The anchor restore of the previous page runs a turn later; then two quiet frames.
        [[maybe_unused]] const bool placed = QTest::qWaitFor([&] { return !list->property("loadingOlder").toBool(); }, 5000);
        for (int i = 0; i < 2; ++i) clock.next(window, clock.syncs, 200);
    };
    const QPointF top = list->mapToScene(QPointF(list->width() / 2, 40));
    const QPointF middle = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
    std::vector<double> held_turns, held_calls, plain, all;
    int pages = 0, stalls = 0;
    while (backend->property("has_older_messages").toBool() && stalls < 3 && pages < most) {
        settle();
        // A reader scrolling up has left the newest message: the list no longer follows it.
        list->setProperty("followTail", false);
        QMetaObject::invokeMethod(list, "positionViewAtBeginning");
        settle();
        const int before = count();
        auto start = Clock::now();
        turn(window, top, 120);
        int seen = clock.syncs;
        const double called = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const std::int64_t shown = clock.next(window, seen, 5000);
        if (count() <= before || shown < 0) {
            ++stalls;
            continue;
        }
        stalls = 0;
        ++pages;
        const double ms = ms_between(start, shown);
        all.push_back(ms);
        // The turn in three: its call, the GUI thread's work until the frame's synchronisation
        // (queued calls, polish, layout), then drawing and swapping.
        if (trace)
            std::fprintf(stderr, "page %d at %d rows: turn %.1f ms, call %.1f ms, synchronised at %.1f ms\n", pages, before,
                         ms, called, ms_between(start, clock.sync_ns));
        if (before >= held_from) {
            held_turns.push_back(ms);
            held_calls.push_back(called);
        }
        // The baseline: a turn down in the middle of the rows held, which pages nothing in.
        settle();
        start = Clock::now();
        turn(window, middle, -120);
        seen = clock.syncs;
        if (const std::int64_t scrolled = clock.next(window, seen, 5000); scrolled >= 0 && before >= held_from)
            plain.push_back(ms_between(start, scrolled));
    }
    const auto max = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
    using quoralin::bench::median;
    std::printf("pages %zu held %d turn_median %.2f turn_max %.2f call_median %.2f plain_median %.2f plain_max %.2f "
                "all_median %.2f all_max %.2f\n",
                held_turns.size(), held_from, median(held_turns), max(held_turns), median(held_calls), median(plain),
                max(plain), median(all), max(all));
    std::fflush(stdout);
    if ((backend->property("has_older_messages").toBool() && pages < most) || held_turns.empty())
        std::fprintf(stderr, "paging probe: older history stopped coming in after %d pages at %d rows\n", pages, count());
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
