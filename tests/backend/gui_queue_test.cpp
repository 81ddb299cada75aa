// The GUI-thread queue: closures run on the GUI thread in posting order; posts after the
// object is gone answer ObjectDestroyed and release the closure on the posting thread; closures
// still waiting when the object goes are destroyed unrun; the guard outlives the object.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quoralin/backend/chat_backend.hpp"
#include "qt_test_app.hpp"

namespace {

using quoralin::backend::GuiQueue;
using quoralin::backend::GuiQueueGuard;
using quoralin::backend::GuiQueuePostResult;
using quoralin::testing::process_events_until;
using quoralin::testing::qt_test_app;

// Records on which thread a captured value is released.
struct ReleaseProbe {
    explicit ReleaseProbe(std::atomic<int>& count, std::thread::id* where = nullptr) : released(&count), thread(where) {}
    // Emptying the source makes sure that only the final owner reports, however often the closure
    // is moved on its way through the queue. Declaring this constructor also removes the copy
    // constructor, so a closure holding a probe is move-only and post() has to accept that.
    ReleaseProbe(ReleaseProbe&& other) noexcept : released(other.released), thread(other.thread) { other.released = nullptr; }
    ReleaseProbe& operator=(ReleaseProbe&&) = delete;
    ~ReleaseProbe() {
        if (!released) return;
        // The thread id is stored before the atomic count goes up, so a thread that sees the new
        // count can also read the id.
        if (thread) *thread = std::this_thread::get_id();
        ++*released;
    }
    std::atomic<int>* released;
    std::thread::id* thread;
};

class GuiQueueTest : public ::testing::Test {
protected:
    void SetUp() override { qt_test_app(); }
    // Delivers the events posted to objects of the calling thread, so it has to be called from the
    // test's own thread, where the backends are created.
    void drain() { QCoreApplication::sendPostedEvents(); }
};

TEST_F(GuiQueueTest, ClosuresRunOnTheGuiThreadInPostingOrder) {
    ChatBackend backend;
    GuiQueue queue = backend.qt_thread();
    // These vectors need no lock: the worker only posts, and the closures that fill them run in
    // drain(), after the worker has been joined.
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::thread worker([&, q = queue.clone()] {
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(q.post([&, i](ChatBackend& b) {
                          EXPECT_EQ(&b, &backend);
                          order.push_back(i);
                          threads.push_back(std::this_thread::get_id());
                      }),
                      GuiQueuePostResult::Posted);
        }
    });
    worker.join();
    EXPECT_TRUE(order.empty()) << "nothing runs before the GUI thread handles its events";
    drain();
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(GuiQueueTest, ClosuresChangePropertiesThroughTheSetterStep) {
    ChatBackend backend;
    int signals_seen = 0;
    QObject::connect(&backend, &ChatBackend::statusChanged, [&] { ++signals_seen; });
    std::thread([q = backend.qt_thread()] {
        q.post([](ChatBackend& b) { b.setStatus(QStringLiteral("Сервер подключён")); });
        // The second closure sets the same text again. The setter emits only on a change, hence
        // one signal for two calls.
        q.post([](ChatBackend& b) { b.setStatus(QStringLiteral("Сервер подключён")); });
    }).join();
    drain();
    EXPECT_EQ(backend.getStatus(), QStringLiteral("Сервер подключён"));
    EXPECT_EQ(signals_seen, 1);
}

TEST_F(GuiQueueTest, PostAfterDestructionAnswersObjectDestroyedAndReleasesOnThePostingThread) {
    // Declared outside the block so that the handle is still there after the backend is destroyed.
    GuiQueue queue;
    {
        ChatBackend backend;
        queue = backend.qt_thread();
    }
    std::atomic<int> released{0};
    std::atomic<bool> ran{false};
    std::thread::id released_on;
    std::thread::id poster;
    std::thread([&] {
        poster = std::this_thread::get_id();
        ReleaseProbe probe(released, &released_on);
        EXPECT_EQ(queue.post([&ran, p = std::move(probe)](ChatBackend&) { ran = true; }),
                  GuiQueuePostResult::ObjectDestroyed);
        // The local probe is still alive here but was emptied by the move, so the count of 1 comes
        // from the closure that post() refused and destroyed.
        EXPECT_EQ(released.load(), 1) << "released before post returns";
    }).join();
    drain();
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(released_on, poster);
}

TEST_F(GuiQueueTest, WaitingClosuresAreDestroyedUnrunWithTheObject) {
    // The counter and flag are declared before the backend because closures destroyed along with
    // it still reach the counter.
    std::atomic<int> released{0};
    bool ran = false;
    GuiQueue queue;
    {
        ChatBackend backend;
        queue = backend.qt_thread();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(queue.post([&ran, p = ReleaseProbe(released)](ChatBackend&) { ran = true; }),
                      GuiQueuePostResult::Posted);
        // An empty closure takes the same path as any other.
        EXPECT_EQ(queue.post([&ran](ChatBackend&) { ran = true; }), GuiQueuePostResult::Posted);
        EXPECT_EQ(released.load(), 0);
    }
    // Checked before drain(), so the three releases must come from destroying the object and not
    // from later event handling.
    EXPECT_EQ(released.load(), 3);
    drain();
    EXPECT_FALSE(ran);
    EXPECT_EQ(queue.post([&ran](ChatBackend&) { ran = true; }), GuiQueuePostResult::ObjectDestroyed);
}

TEST_F(GuiQueueTest, HandlesOutliveTheObject) {
    GuiQueue first;
    GuiQueue second;
    {
        ChatBackend backend;
        first = backend.qt_thread();
        second = first.clone();
        bool ran = false;
        first.post([&ran](ChatBackend&) { ran = true; });
        drain();
        EXPECT_TRUE(ran);
    }
    // The handles still answer after the object is gone, so the guard is alive.
    EXPECT_EQ(first.post([](ChatBackend&) {}), GuiQueuePostResult::ObjectDestroyed);
    // Dropping one handle must not disturb the other, since each holds its own share of the guard.
    first.drop();
    EXPECT_EQ(second.post([](ChatBackend&) {}), GuiQueuePostResult::ObjectDestroyed);
    second.drop();
    EXPECT_EQ(second.post([](ChatBackend&) {}), GuiQueuePostResult::ObjectDestroyed) << "a dropped handle holds nothing";
}

TEST_F(GuiQueueTest, QueuedCallThatFindsTheObjectGoneWarnsAndDoesNotRun) {
    // A guard with a null pointer stands for an object that is already gone, which lets the test
    // reach this path without a race.
    auto guard = std::make_shared<GuiQueueGuard>(nullptr);
    std::atomic<int> released{0};
    bool ran = false;
    // Qt takes a plain function pointer as message handler, so the lambda cannot capture anything;
    // a static is reachable without a capture. It is cleared because it would otherwise keep
    // entries when the test runs again in one process.
    static std::vector<std::string> warnings;
    warnings.clear();
    const auto previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtWarningMsg) warnings.push_back(text.toStdString());
    });
    {
        GuiQueue::QueuedCall call(guard, [&ran, p = ReleaseProbe(released)](ChatBackend&) { ran = true; });
        GuiQueue::run_posted_call(call);
        EXPECT_TRUE(call.holds_closure()) << "the closure stays for the call's destruction";
        EXPECT_EQ(released.load(), 0);
    }
    // The handler is process-wide, so it is put back before the checks, and later messages go
    // where they went before.
    qInstallMessageHandler(previous);
    EXPECT_FALSE(ran);
    EXPECT_EQ(released.load(), 1);
    EXPECT_EQ(warnings, std::vector<std::string>{"Could not call the function pointer as object has been destroyed"});
    // Only the local pointer is left, so the destroyed call has given up its share of the guard.
    EXPECT_EQ(guard.use_count(), 1);
}

TEST_F(GuiQueueTest, ClosureMayPostAgainFromTheGuiThread) {
    ChatBackend backend;
    std::vector<std::string> seen;
    GuiQueue queue = backend.qt_thread();
    // Posting must work while a closure is running. A queue that held a non-recursive lock during
    // the call would deadlock here.
    queue.post([&seen, q = queue.clone()](ChatBackend&) {
        seen.push_back("outer");
        EXPECT_EQ(q.post([&seen](ChatBackend&) { seen.push_back("inner"); }), GuiQueuePostResult::Posted);
    });
    ASSERT_TRUE(process_events_until([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
}

TEST_F(GuiQueueTest, ManyThreadsPostWhileTheObjectIsDestroyed) {
    constexpr int kThreads = 8;
    constexpr int kPosts = 200;
    std::atomic<int> released{0};
    std::atomic<int> ran{0};
    std::atomic<int> posted{0};
    std::atomic<int> refused{0};
    std::atomic<int> started{0};
    std::mutex order_lock;
    std::map<int, std::vector<int>> order;  // per thread, the sequence numbers that ran

    auto backend = std::make_unique<ChatBackend>();
    GuiQueue queue = backend->qt_thread();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t, q = queue.clone()] {
            ++started;
            for (int i = 0; i < kPosts; ++i) {
                // t and i are captured by value because the closure may run after the loop has
                // moved on; the shared counters are captured by reference and outlive the backend.
                auto result = q.post([&, t, i, p = ReleaseProbe(released)](ChatBackend& b) {
                    b.setMessage_revision(b.getMessage_revision() + 1);
                    std::lock_guard lock(order_lock);
                    order[t].push_back(i);
                    ++ran;
                });
                if (result == GuiQueuePostResult::Posted) ++posted;
                else if (result == GuiQueuePostResult::ObjectDestroyed) ++refused;
            }
        });
    }
    // Run some closures while posts continue, then destroy the object mid-stream.
    ASSERT_TRUE(process_events_until([&] { return started.load() == kThreads && ran.load() > 0; }));
    // Closures still waiting are destroyed here, and posts that come later are refused. The
    // threads hold their own handles, so they can go on posting.
    backend.reset();
    for (auto& th : threads) th.join();
    drain();

    // 8 threads with 200 posts each make 1600 attempts, and each must be counted once, as posted
    // or as refused.
    EXPECT_EQ(posted.load() + refused.load(), kThreads * kPosts);
    EXPECT_EQ(released.load(), kThreads * kPosts) << "every closure is released exactly once";
    // Fewer closures may run than were posted, because some can still be waiting when the object
    // goes.
    EXPECT_LE(ran.load(), posted.load());
    // Order is promised only within one thread, so each sequence is checked alone. It must rise
    // strictly but may stop short of 199, as its tail can be destroyed or refused.
    for (const auto& [t, seq] : order)
        for (std::size_t k = 1; k < seq.size(); ++k) EXPECT_LT(seq[k - 1], seq[k]) << "thread " << t;
}

}  // namespace
