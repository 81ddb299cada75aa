// Operation workers: a worker that fails unrecoverably still posts its operation's failure
// closure, so `busy` and the status return; a worker that finishes posts only its result.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "quoralin/backend/chat_backend.hpp"
#include "quoralin/backend/worker.hpp"
#include "qt_test_app.hpp"

namespace {

using quoralin::backend::GuiQueue;
using quoralin::backend::spawn_worker;
using quoralin::testing::process_events_until;
using quoralin::testing::qt_test_app;

// Starts workers that succeed, throw or outlive their ChatBackend, and checks what reaches the
// object afterwards. spawn_worker takes the object's queue, the work and a failure closure; the
// work posts its own result, and a throw leads to the closure being posted in its place. Both run
// on the GUI thread, so a test sees them after processing Qt events. Atomics such as go hold a
// worker back until the test has destroyed the object. The last test follows the process-wide
// count of running workers.
auto failure_closure() {
    return [](ChatBackend& b) {
        b.setBusy(false);
        b.setStatus(QStringLiteral("Операция прервана"));
    };
}

// A missing log reads as an empty string. The null check matters because a path cannot be built
// from a null pointer.
std::string startup_log() {
    const char* root = std::getenv("LOCALAPPDATA");
    std::ifstream in(std::filesystem::path(root ? root : "") / "Quoralin" / "startup.log");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST(SpawnWorker, FailureInTheWorkerPostsTheFailureClosure) {
    qt_test_app();
    struct Case {
        const char* name;
        void (*fail)();
        const char* logged;
    };
    // 42 is not a std::exception and has no text, so the log gets a fixed message for it.
    const Case cases[] = {
        {"std exception", [] { throw std::runtime_error("store handle vanished"); }, "store handle vanished"},
        {"other throw", [] { throw 42; }, "unknown failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChatBackend backend;
        backend.setBusy(true);
        spawn_worker(backend.qt_thread(), [fail = c.fail](GuiQueue&) { fail(); }, failure_closure());
        ASSERT_TRUE(process_events_until([&] { return !backend.getBusy(); }));
        EXPECT_EQ(backend.getStatus(), QStringLiteral("Операция прервана"));
        EXPECT_NE(startup_log().find(c.logged), std::string::npos);
    }
}

TEST(SpawnWorker, FinishedWorkerPostsOnlyItsResult) {
    qt_test_app();
    ChatBackend backend;
    backend.setBusy(true);
    std::atomic<int> failure_released{0};
    struct Probe {
        std::atomic<int>* n;
        Probe(std::atomic<int>* c) : n(c) {}
        // The moved-from probe gives up its pointer, so the count goes up once, when the closure
        // that holds it is destroyed, however often it was moved.
        Probe(Probe&& o) noexcept : n(o.n) { o.n = nullptr; }
        ~Probe() {
            if (n) ++*n;
        }
    };
    spawn_worker(
        backend.qt_thread(),
        [](GuiQueue& queue) {
            queue.post([](ChatBackend& b) {
                b.setBusy(false);
                b.setStatus(QStringLiteral("Готово"));
            });
        },
        [p = Probe(&failure_released)](ChatBackend& b) { b.setStatus(QStringLiteral("Операция прервана")); });
    // Waits for both, since the result may run before the worker has let go of the failure
    // closure.
    ASSERT_TRUE(process_events_until([&] { return !backend.getBusy() && failure_released.load() == 1; }));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(backend.getStatus(), QStringLiteral("Готово"));
}

TEST(SpawnWorker, FailureAfterTheObjectIsGoneIsDroppedQuietly) {
    qt_test_app();
    std::atomic<bool> go{false};
    std::atomic<bool> finished{false};
    {
        ChatBackend backend;
        spawn_worker(
            backend.qt_thread(),
            [&](GuiQueue&) {
                while (!go.load()) std::this_thread::yield();
                // Set before the throw, as nothing after it would run.
                finished = true;
                throw std::runtime_error("late failure");
            },
            failure_closure());
    }
    // Let go only after the scope has ended, so the throw comes when the object is already
    // destroyed.
    go = true;
    ASSERT_TRUE(process_events_until([&] { return finished.load(); }));
    QCoreApplication::sendPostedEvents();  // nothing to run: the post answered ObjectDestroyed
}

// The process waits for its workers at the end; one that has been asked for but not yet run,
// or that is still letting go of what it captured, must count.
TEST(SpawnWorker, CountsFromItsSpawnUntilWhatItCapturedIsGone) {
    using namespace std::chrono_literals;
    using quoralin::backend::background_threads_running;
    using quoralin::backend::wait_for_background_threads;
    qt_test_app();
    // The count covers the whole process, so a worker left from an earlier test would spoil the
    // exact numbers below.
    ASSERT_EQ(wait_for_background_threads(10s), 0u) << "an earlier test's worker still runs";
    std::atomic<bool> go{false};
    std::atomic<bool> capture_gone{false};
    struct Probe {
        std::atomic<bool>* gone;
        explicit Probe(std::atomic<bool>* g) : gone(g) {}
        Probe(Probe&& o) noexcept : gone(o.gone) { o.gone = nullptr; }
        ~Probe() {
            if (!gone) return;
            std::this_thread::sleep_for(20ms);  // a slow release still counts
            gone->store(true);
        }
    };
    {
        ChatBackend backend;
        spawn_worker(
            backend.qt_thread(),
            [&go, p = Probe(&capture_gone)](GuiQueue&) {
                while (!go.load()) std::this_thread::sleep_for(1ms);
            },
            failure_closure());
        EXPECT_EQ(background_threads_running(), 1u);
    }
    // The backend is gone; its worker is not.
    EXPECT_EQ(wait_for_background_threads(50ms), 1u);
    go = true;
    EXPECT_EQ(wait_for_background_threads(10s), 0u);
    // If the count dropped before the captures were destroyed, the wait could return during the
    // probe's 20 ms sleep and this would still be false.
    EXPECT_TRUE(capture_gone.load());
}

}  // namespace
