#pragma once
// The single-threaded runtime every ICE task runs on: posted work, detached tasks, timers on an
// injected clock, and the wait lists through which tasks sleep on channels, signals and timers.
// Asio stays inside runtime.cpp and the OS network; this header only sees std.
#include <array>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <quoralin/ice/rt/task.hpp>

namespace quoralin::ice::rt {

using Duration = std::chrono::nanoseconds;
// Monotonic instants. A manual clock hands out instants of the same type, detached from real time.
using Instant = std::chrono::steady_clock::time_point;

using namespace std::chrono_literals;

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    // Wall-clock time as nanoseconds since the Unix epoch; 0 when the clock reads before it.
    virtual std::uint64_t wall_ns() const = 0;
    // A manual clock moves only when a test moves it; the runtime then fires timers itself.
    virtual bool manual() const { return false; }
};

class SystemClock final : public Clock {
public:
    Instant now() const override;
    std::uint64_t wall_ns() const override;
};
SystemClock& system_clock();

class ManualClock final : public Clock {
public:
    // The wall clock starts at 2023-11-14 (any fixed time after the epoch serves).
    explicit ManualClock(std::uint64_t wall_start_ns = 1'700'000'000'000'000'000ULL);
    Instant now() const override { return now_; }
    std::uint64_t wall_ns() const override { return wall_; }
    bool manual() const override { return true; }

    // Moves both clocks forward together.
    void set(Instant t);
    // Moves only the wall clock (a user or NTP setting it back or forth).
    void set_wall_ns(std::uint64_t ns) { wall_ = ns; }

private:
    Instant now_;
    std::uint64_t wall_;
};

class Runtime;
class WaitList;
class Waiter;

struct WaitLink {
    WaitLink* prev = nullptr;
    WaitLink* next = nullptr;
    WaitList* list = nullptr;
    Waiter* owner = nullptr;
};

// The waiters of one source, in arrival order. A waiter is linked into every source it waits on
// and unlinked from all of them as soon as one wakes it.
class WaitList {
public:
    WaitList() { head_.prev = head_.next = &head_; }
    ~WaitList();
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    bool empty() const { return head_.next == &head_; }
    void push(WaitLink& link);
    static void unlink(WaitLink& link);
    void wake_all();
    void wake_one();

private:
    WaitLink head_;
};

// One suspended coroutine waiting on up to four sources.
class Waiter {
public:
    explicit Waiter(Runtime& rt) : rt_(&rt) {}
    ~Waiter() { detach_all(); }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    void attach(WaitList& list);
    void detach_all();
    // Unlinks from every source and schedules the coroutine; later wakes are ignored.
    void wake();
    void set_handle(std::coroutine_handle<> h) { handle_ = h; }
    bool woken() const { return woken_; }

private:
    Runtime* rt_;
    std::coroutine_handle<> handle_;
    std::array<WaitLink, 4> links_{};
    std::size_t count_ = 0;
    bool woken_ = false;
};

// Something a task can wait on: ready() stays true until the waiting task consumes it.
class Source {
public:
    virtual bool ready() const = 0;
    virtual WaitList& wait_list() = 0;

protected:
    ~Source() = default;
};

struct TimerId {
    Instant deadline{};
    std::uint64_t seq = 0;
    explicit operator bool() const { return seq != 0; }
};

class Runtime {
public:
    explicit Runtime(Clock& clock = system_clock());
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Clock& clock() const { return *clock_; }
    Instant now() const { return clock_->now(); }
    std::uint64_t wall_ns() const { return clock_->wall_ns(); }

    // Runs fn later on the loop. Ignored once the runtime is shutting down.
    void post(std::function<void()> fn);
    // Starts a detached task on the next turn of the loop. The runtime destroys what is still
    // suspended when it goes away, releasing everything the task holds.
    void spawn(Task<void> task);
    std::size_t live_tasks() const;

    TimerId call_at(Instant deadline, std::function<void()> fn);
    void cancel(TimerId id);

    // Runs what is ready without blocking; with the system clock due timers fire too.
    std::size_t poll();
    // Blocks for at most `real` of real time, running what comes (I/O, timers, posted work).
    void run_for(Duration real);
    // Manual clock: moves time forward by d, firing timers in deadline order and running what
    // each makes ready before the next.
    void advance(Duration d);
    // Runs until done() holds. With a manual clock idle time is skipped to the next timer and
    // `limit` is virtual time; otherwise `limit` is real time. False when the limit passes.
    bool run_until(const std::function<bool()>& done, Duration limit);

    template <typename T>
    std::optional<T> block_on(Task<T> task, Duration limit = std::chrono::seconds(30));
    bool block_on(Task<void> task, Duration limit = std::chrono::seconds(30));

    // The asio::io_context behind the runtime, for the few files that use Asio.
    void* native_io() const;

    struct Impl;

private:
    Clock* clock_;
    std::unique_ptr<Impl> impl_;
};

// Waits until the first of its sources is ready and gives its index; when several are ready
// one is chosen uniformly at random, anew each time.
std::size_t pick_random(std::size_t n);

class SelectAwaiter {
public:
    template <typename... S>
    SelectAwaiter(Runtime& rt, S&... sources) : waiter_(rt), sources_{&sources...}, count_(sizeof...(S)) {
        static_assert(sizeof...(S) >= 1 && sizeof...(S) <= 4);
    }
    bool await_ready();
    void await_suspend(std::coroutine_handle<> h);
    std::size_t await_resume();

private:
    std::optional<std::size_t> choose() const;
    Waiter waiter_;
    std::array<Source*, 4> sources_;
    std::size_t count_;
    std::size_t chosen_ = 0;
};

template <typename... S>
SelectAwaiter select(Runtime& rt, S&... sources) {
    return SelectAwaiter(rt, sources...);
}

// A one-shot timer as a source.
class Sleep final : public Source {
public:
    Sleep(Runtime& rt, Instant deadline);
    ~Sleep();
    Sleep(const Sleep&) = delete;
    Sleep& operator=(const Sleep&) = delete;
    bool ready() const override { return fired_; }
    WaitList& wait_list() override { return list_; }

private:
    Runtime* rt_;
    TimerId id_;
    bool fired_ = false;
    WaitList list_;
};

Task<void> sleep_for(Runtime& rt, Duration d);

namespace detail {
template <typename T>
Task<void> store_result(Task<T> task, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await task);
}
inline Task<void> store_done(Task<void> task, std::shared_ptr<bool> out) {
    co_await task;
    *out = true;
}
}  // namespace detail

template <typename T>
std::optional<T> Runtime::block_on(Task<T> task, Duration limit) {
    auto out = std::make_shared<std::optional<T>>();
    spawn(detail::store_result(std::move(task), out));
    run_until([&] { return out->has_value(); }, limit);
    return std::move(*out);
}

inline bool Runtime::block_on(Task<void> task, Duration limit) {
    auto out = std::make_shared<bool>(false);
    spawn(detail::store_done(std::move(task), out));
    return run_until([&] { return *out; }, limit);
}

}  // namespace quoralin::ice::rt
