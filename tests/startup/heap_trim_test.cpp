// Freed heap is handed back once the window rests, not while it draws.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QCoreApplication>
#include <QQuickWindow>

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

}  // namespace

TEST(HeapTrim, ReleasesOnceAfterTheLastFrameAndAgainAfterTheNextOnes) {
    quoralin::testing::offscreen_app();
    QQuickWindow window;
    int released = 0;
    quoralin::app::release_heap_at_rest(window, 300ms, [&] { ++released; });

    draw_for(window, 500ms);
    EXPECT_EQ(released, 0) << "released while the window was drawing";
    EXPECT_TRUE(run_until([&] { return released == 1; }, 3s)) << "not released once the window rested";
    run_for(700ms);
    EXPECT_EQ(released, 1) << "released again with no frame in between";

    draw_for(window, 100ms);
    EXPECT_TRUE(run_until([&] { return released == 2; }, 3s)) << "not released after the next frames";
    // The real release runs on this heap without harm.
    quoralin::app::trim_heap();
}
