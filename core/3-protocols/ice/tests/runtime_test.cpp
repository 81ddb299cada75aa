// The runtime's tasks, channels, signals, locks and timers on a manual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <quoralin/ice/rt/sync.hpp>

namespace {

using namespace quoralin::ice;
using namespace std::chrono_literals;

rt::Task<int> add(int a, int b) { co_return a + b; }
// With 4, x is 4 + 4 = 8 and y is 8 + 1 = 9, so the result is right only if each inner task
// resumes this one with its own value.
rt::Task<int> twice_sum(int a) {
    const int x = co_await add(a, a);
    const int y = co_await add(x, 1);
    co_return y;
}

// The text is taken by value because the body runs after the spawning statement has ended, when a
// temporary string would be gone. The runtime and the vector must outlive the task.
rt::Task<void> push_after(rt::Runtime& rt, rt::Duration d, std::vector<std::string>* out, std::string what) {
    co_await rt::sleep_for(rt, d);
    out->push_back(what);
}

TEST(Runtime, TasksChainAndSpawnedTasksStartOnTheNextTurn) {
    rt::ManualClock clock;
    rt::Runtime rt(clock);
    EXPECT_EQ(rt.block_on(twice_sum(4)), 9);

    std::vector<std::string> seen;
    rt.spawn(push_after(rt, 0ms, &seen, "spawned"));
    seen.push_back("caller");
    // Spawning only queues the task. Its body, even with a sleep of 0 ms, runs in this poll, which
    // is why "caller" comes first.
    rt.poll();
    EXPECT_EQ(seen, (std::vector<std::string>{"caller", "spawned"}));
}

TEST(Runtime, TimersFireInDeadlineOrderOnTheManualClock) {
    rt::ManualClock clock;
    rt::Runtime rt(clock);
    std::vector<std::string> seen;
    rt.spawn(push_after(rt, 300ms, &seen, "c"));
    rt.spawn(push_after(rt, 100ms, &seen, "a"));
    rt.spawn(push_after(rt, 200ms, &seen, "b"));
    rt.advance(150ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"a"}));
    // The clock stands at 199 ms here, one short of the second deadline. The next step reaches
    // exactly 200 ms, so a timer is due at its deadline and not only after it.
    rt.advance(49ms);
    EXPECT_EQ(seen.size(), 1u);
    rt.advance(1ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    rt.advance(1s);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

// The task owns its sender and logs only once a send has finished, so a missing log entry means
// that the send is still waiting.
rt::Task<void> send_all(rt::Sender<int> tx, std::vector<int> values, std::vector<std::string>* log) {
    for (int v : values) {
        const bool ok = co_await tx.send(v);
        log->push_back((ok ? "sent " : "refused ") + std::to_string(v));
    }
}

TEST(Channel, OneSlotHoldsTheSenderUntilTheReceiverTakes) {
    rt::ManualClock clock;
    rt::Runtime rt(clock);
    auto [tx, rx] = rt::channel<int>(rt, 1);
    std::vector<std::string> log;
    rt.spawn(send_all(tx, {1, 2, 3}, &log));
    rt.poll();
    EXPECT_EQ(log, (std::vector<std::string>{"sent 1"}));  // 2 waits for room
    EXPECT_EQ(rx.try_recv(), 1);
    rt.poll();
    EXPECT_EQ(log.size(), 2u);
    EXPECT_EQ(rx.try_recv(), 2);
    // Taking 2 empties the slot, but 3 is still with the suspended sender. It enters the channel
    // only when the next poll resumes that task.
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    rt.poll();
    EXPECT_EQ(rx.try_recv(), 3);
}

TEST(Channel, ClosingDeliversWhatIsQueuedThenTheEnd) {
    rt::ManualClock clock;
    rt::Runtime rt(clock);
    auto pair = rt::channel<int>(rt, 2);
    auto rx = std::move(pair.second);
    {
        // Moving the only sender into this scope closes the channel at the brace, while 7 is still
        // queued.
        auto tx = std::move(pair.first);
        EXPECT_TRUE(tx.try_send(7));
    }
    // The outer optional belongs to block_on and the inner one to recv. A filled outer with an
    // empty inner is therefore the end of the channel, not a task that failed to finish.
    EXPECT_EQ(rt.block_on(rx.recv()), std::optional<std::optional<int>>(7));
    EXPECT_EQ(rt.block_on(rx.recv()), std::optional<std::optional<int>>(std::optional<int>()));

    auto [tx2, rx2] = rt::channel<int>(rt, 1);
    { auto gone = std::move(rx2); }
    EXPECT_FALSE(tx2.try_send(1));
    // With the receiver gone, an awaited send has to finish with false. Waiting for room would
    // never end.
    EXPECT_EQ(rt.block_on(tx2.send(1)), false);
}

TEST(Select, ChoosesAmongReadySourcesAtRandom) {
    rt::ManualClock clock;
    rt::Runtime rt(clock);
    rt::SignalSender a, b;
    a.fire();
    b.fire();
    auto ra = a.subscribe();
    auto rb = b.subscribe();
    int first = 0;
    for (int i = 0; i < 400; ++i) {
        // The lambda captures nothing and gets its state as parameters, which are kept in the
        // coroutine's frame. The closure is a temporary that dies before the task runs, so
        // captures would dangle.
        auto task = [](rt::Runtime& r, rt::SignalReceiver x, rt::SignalReceiver y) -> rt::Task<std::size_t> {
            co_return co_await rt::select(r, x.source(), y.source());
        }(rt, ra, rb);
        if (*rt.block_on(std::move(task)) == 0) ++first;
    }
    // A fair choice gives about 200 of 400 with a standard deviation of 10. The bounds lie 8
    // deviations away, so chance alone practically never fails the test, while a fixed preference
    // gives 0 or 400.
    EXPECT_GT(first, 120);
    EXPECT_LT(first, 280);
}

rt::Task<void> hold(rt::AsyncMutex& m, rt::Runtime& rt, std::vector<int>* order, int id) {
    // The guard lives in the coroutine's frame, so the lock stays held across the sleep and is
    // given back when the task ends.
    auto guard = co_await m.lock();
    order->push_back(id);
    co_await rt::sleep_for(rt, 10ms);
}

TEST(AsyncMutex, HandsTheLockToWaitersInArrivalOrder) {
    rt::ManualClock clock;
    rt::Runtime rt(clock);
    rt::AsyncMutex m(rt);
    std::vector<int> order;
    for (int i = 0; i < 4; ++i) rt.spawn(hold(m, rt, &order, i));
    rt.advance(5ms);
    EXPECT_EQ(order, (std::vector<int>{0}));
    // Four holders of 10 ms each need 40 ms in a row. Each sleep starts only when the lock is
    // handed over, so this one advance also has to run timers that are created while it is under
    // way.
    rt.advance(100ms);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(m.locked());
}

rt::Task<void> wait_on(rt::Runtime& rt, rt::SignalReceiver never, std::shared_ptr<int> held) {
    co_await rt::select(rt, never.source());
    (void)held;
}

TEST(Runtime, DroppingTheRuntimeReleasesWhatWaitingTasksHold) {
    auto held = std::make_shared<int>(1);
    // The sender is declared outside the inner scope and outlives the runtime, so the waiting task
    // can't be ended by its signal going away.
    rt::SignalSender never;
    {
        rt::ManualClock clock;
        rt::Runtime rt(clock);
        rt.spawn(wait_on(rt, never.subscribe(), held));
        rt.poll();
        EXPECT_EQ(rt.live_tasks(), 1u);
        // One reference is the test's own, the other is the parameter in the suspended task's
        // frame. The count falls back to 1 only if destroying the runtime destroys that frame.
        EXPECT_EQ(held.use_count(), 2);
    }
    EXPECT_EQ(held.use_count(), 1);
}

rt::Task<void> work(rt::Runtime& rt, rt::Duration d, rt::WaitGroup::Token token) {
    co_await rt::sleep_for(rt, d);
    token.release();
}

TEST(WaitGroup, WaitEndsWhenTheLastTokenIsGivenBack) {
    rt::ManualClock clock;
    rt::Runtime rt(clock);
    rt::WaitGroup wg(rt);
    // Both tokens are taken while the spawn arguments are evaluated, before the waiter starts, so
    // it can't find an empty group. They come back at 10 ms and 30 ms, hence not done at 20 ms and
    // done at 40 ms.
    rt.spawn(work(rt, 10ms, wg.token()));
    rt.spawn(work(rt, 30ms, wg.token()));
    bool done = false;
    rt.spawn([](rt::WaitGroup& g, bool* d) -> rt::Task<void> {
        co_await g.wait();
        *d = true;
    }(wg, &done));
    rt.advance(20ms);
    EXPECT_FALSE(done);
    rt.advance(20ms);
    EXPECT_TRUE(done);
}

}  // namespace
