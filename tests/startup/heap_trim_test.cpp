// Freed heap is handed back once the window rests, not while it draws.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QCoreApplication>
#include <QQuickWindow>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "quoralin/app/heap_trim.hpp"
#include "startup/offscreen_app.hpp"

namespace {

using namespace std::chrono_literals;

// Runs the event loop until `done` or `limit`; whether it was done.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limit.count()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}
void run_for(std::chrono::milliseconds span) { run_until([] { return false; }, span); }

// Frames as the render thread reports them, every 10 ms for `span`.
void draw_for(QQuickWindow& window, std::chrono::milliseconds span) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < span.count()) {
        emit window.frameSwapped();
        run_for(10ms);
    }
}

[[noreturn]] void trim_failed(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::_Exit(1);
}

// In a process of its own: a scene-graph window left behind outlives this binary's static
// application at exit.
[[noreturn]] void release_at_rest_in_fresh_process() {
    quoralin::testing::offscreen_app();
    QQuickWindow window;
    int released = 0;
    quoralin::app::release_heap_at_rest(window, 300ms, [&] { ++released; });

    draw_for(window, 500ms);
    if (released != 0) trim_failed("released while the window was drawing");
    if (!run_until([&] { return released == 1; }, 3s)) trim_failed("not released once the window rested");
    run_for(700ms);
    if (released != 1) trim_failed("released again with no frame in between");

    draw_for(window, 100ms);
    if (!run_until([&] { return released == 2; }, 3s)) trim_failed("not released after the next frames");
    // The real release runs on this heap without harm.
    quoralin::app::trim_heap();
    std::_Exit(0);
}

}  // namespace

TEST(HeapTrim, ReleasesOnceAfterTheLastFrameAndAgainAfterTheNextOnes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(release_at_rest_in_fresh_process(), ::testing::ExitedWithCode(0), "");
}
