// The runtime over one asio::io_context. Timers live in one ordered map keyed by the injected
// clock's instants: with the system clock a single steady_timer wakes the loop at the earliest
// deadline; with a manual clock the test moves time and the runtime fires what has come due.
#include <quoralin/ice/rt/runtime.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cassert>
#include <map>
#include <random>
#include <unordered_set>
#include <vector>

namespace quoralin::ice::rt {

namespace asio = boost::asio;

Instant SystemClock::now() const { return std::chrono::steady_clock::now(); }

std::uint64_t SystemClock::wall_ns() const {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A system time before the epoch would wrap to a huge unsigned value, so it becomes 0.
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

SystemClock& system_clock() {
    static SystemClock clock;
    return clock;
}

ManualClock::ManualClock(std::uint64_t wall_start_ns) : now_(Instant{} + std::chrono::hours(1)), wall_(wall_start_ns) {}

void ManualClock::set(Instant t) {
    // Manual time does not run backwards: an earlier or equal instant is ignored, and wall time
    // moves by the same step as now_.
    if (t <= now_) return;
    wall_ += static_cast<std::uint64_t>((t - now_).count());
    now_ = t;
}

// ---- wait lists ----

WaitList::~WaitList() {
    while (!empty()) unlink(*head_.next);
}

// head_ is the sentinel of a circular list. Linking in just before it appends at the tail, so
// wake_one picks the waiter that has queued longest.
void WaitList::push(WaitLink& link) {
    link.list = this;
    link.prev = head_.prev;
    link.next = &head_;
    head_.prev->next = &link;
    head_.prev = &link;
}

void WaitList::unlink(WaitLink& link) {
    // A link that is in no list is left alone, so unlinking twice does no harm.
    if (!link.list) return;
    link.prev->next = link.next;
    link.next->prev = link.prev;
    link.prev = link.next = nullptr;
    link.list = nullptr;
}

// The loop ends because wake takes the waiter's links out of their lists.
void WaitList::wake_all() {
    while (!empty()) head_.next->owner->wake();
}

void WaitList::wake_one() {
    if (!empty()) head_.next->owner->wake();
}

void Waiter::attach(WaitList& list) {
    assert(count_ < links_.size());
    WaitLink& link = links_[count_++];
    link.owner = this;
    list.push(link);
}

void Waiter::detach_all() {
    for (std::size_t i = 0; i < count_; ++i) WaitList::unlink(links_[i]);
}

// A waiter may sit in several lists at once. The first wake removes it from all of them, so its
// coroutine is resumed once. The resume is posted, so the code that wakes is not re-entered.
void Waiter::wake() {
    if (woken_) return;
    woken_ = true;
    detach_all();
    auto h = handle_;
    rt_->post([h] { h.resume(); });
}

// ---- runtime ----

namespace {

// Outer coroutine around a spawned task. It starts suspended, so that spawn can set the owner and
// register the frame before any of the task runs.
struct RootTask {
    struct promise_type {
        Runtime::Impl* owner = nullptr;
        RootTask get_return_object() { return RootTask{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        struct Final {
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<promise_type> h) const noexcept;
            void await_resume() const noexcept {}
        };
        Final final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        // Nobody awaits a root task, so an exception that escapes it ends the process.
        [[noreturn]] void unhandled_exception() const noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

RootTask run_root(Task<void> task) { co_await task; }

}  // namespace

struct Runtime::Impl {
    // The work guard keeps the io_context from stopping when it runs out of handlers; a stopped
    // context would run nothing more until restarted.
    explicit Impl(Clock& c) : clock(c), work(asio::make_work_guard(io)), wake_timer(io) {}

    void post(std::function<void()> fn) {
        if (shutting_down) return;
        asio::post(io, std::move(fn));
    }

    // Repeats until a pass runs no handler, since due timers and handlers may post more work. With
    // a manual clock no timers fire here; advance and run_until do that.
    std::size_t poll_ready() {
        std::size_t total = 0;
        for (;;) {
            if (!clock.manual()) fire_due();
            const std::size_t n = io.poll();
            total += n;
            if (n == 0) break;
        }
        return total;
    }

    void fire_due() {
        const Instant now = clock.now();
        while (!timers.empty() && timers.begin()->first.first <= now) {
            // The entry is removed before its callback runs, so the callback may add or cancel
            // timers. One it adds that is already due runs in this same loop.
            auto fn = std::move(timers.begin()->second);
            timers.erase(timers.begin());
            fn();
        }
        arm();
    }

    void arm() {
        if (clock.manual() || shutting_down) return;
        if (timers.empty()) return;
        const Instant first = timers.begin()->first.first;
        // The wait already set covers this deadline, so it need not be replaced.
        if (armed && *armed == first) return;
        armed = first;
        wake_timer.expires_at(first);
        // Moving the expiry cancels the old wait, but a handler already queued with success still
        // runs. The generation number lets it recognise that it is stale.
        const std::uint64_t gen = ++arm_generation;
        wake_timer.async_wait([this, gen](const boost::system::error_code& ec) {
            if (ec || gen != arm_generation) return;
            armed.reset();
            fire_due();
        });
    }

    Clock& clock;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    asio::steady_timer wake_timer;
    std::optional<Instant> armed;
    std::uint64_t arm_generation = 0;
    // The sequence number keeps equal deadlines apart and makes them fire in the order they were
    // created. It also lets cancel rebuild the exact key.
    std::map<std::pair<Instant, std::uint64_t>, std::function<void()>> timers;
    std::uint64_t next_seq = 1;
    // Frame addresses of spawned tasks that have not finished; the destructor uses them to free
    // what is left.
    std::unordered_set<void*> roots;
    bool shutting_down = false;
};

void RootTask::promise_type::Final::await_suspend(std::coroutine_handle<promise_type> h) const noexcept {
    // The frame destroys itself, so its address must leave roots first, or the destructor would
    // destroy it again.
    if (h.promise().owner) h.promise().owner->roots.erase(h.address());
    h.destroy();
}

Runtime::Runtime(Clock& clock) : clock_(&clock), impl_(std::make_unique<Impl>(clock)) {}

Runtime::~Runtime() {
    // Set first, because destroying frames runs destructors that may post work or wake others;
    // post then discards it instead of queueing a resume of a dead frame.
    impl_->shutting_down = true;
    // Tasks still waiting are dropped where they wait; what they hold is released with them.
    while (!impl_->roots.empty()) {
        void* addr = *impl_->roots.begin();
        // destroy does not pass through final_suspend, so the entry has to be removed here.
        impl_->roots.erase(impl_->roots.begin());
        std::coroutine_handle<RootTask::promise_type>::from_address(addr).destroy();
    }
    impl_->timers.clear();
    impl_->wake_timer.cancel();
}

void Runtime::post(std::function<void()> fn) { impl_->post(std::move(fn)); }

// The task does not start inside this call; its first resume is posted. During shutdown it is
// dropped without running.
void Runtime::spawn(Task<void> task) {
    if (impl_->shutting_down) return;
    RootTask root = run_root(std::move(task));
    root.handle.promise().owner = impl_.get();
    impl_->roots.insert(root.handle.address());
    auto h = root.handle;
    impl_->post([h] { h.resume(); });
}

std::size_t Runtime::live_tasks() const { return impl_->roots.size(); }

// A deadline already past is accepted, and its callback runs at the next firing of timers, not
// inside this call.
TimerId Runtime::call_at(Instant deadline, std::function<void()> fn) {
    TimerId id{deadline, impl_->next_seq++};
    impl_->timers.emplace(std::make_pair(deadline, id.seq), std::move(fn));
    impl_->arm();
    return id;
}

void Runtime::cancel(TimerId id) {
    // Erasing a key that is no longer there does nothing, so cancelling a timer that has fired is
    // harmless.
    if (id) impl_->timers.erase(std::make_pair(id.deadline, id.seq));
}

std::size_t Runtime::poll() { return impl_->poll_ready(); }

// Measures real time even with a manual clock. The wait is cut into slices of at most 20 ms, with
// a full poll between them.
void Runtime::run_for(Duration real) {
    const auto end = std::chrono::steady_clock::now() + real;
    for (;;) {
        impl_->poll_ready();
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return;
        impl_->io.run_one_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20)));
    }
}

// Moves from deadline to deadline instead of jumping. Advancing by 10 with timers at 3 and 7 stops
// the clock at 3, 7 and 10, so a callback at 3 that asks for 4 more also fires at 7.
void Runtime::advance(Duration d) {
    auto* manual = dynamic_cast<ManualClock*>(clock_);
    assert(manual && "advance needs a manual clock");
    const Instant target = manual->now() + d;
    for (;;) {
        impl_->poll_ready();
        if (impl_->timers.empty() || impl_->timers.begin()->first.first > target) break;
        // For an overdue timer set changes nothing, and the timer fires at the current time.
        manual->set(impl_->timers.begin()->first.first);
        impl_->fire_due();
    }
    manual->set(target);
    impl_->fire_due();
    impl_->poll_ready();
}

bool Runtime::run_until(const std::function<bool()>& done, Duration limit) {
    if (auto* manual = dynamic_cast<ManualClock*>(clock_)) {
        const Instant end = manual->now() + limit;
        for (;;) {
            impl_->poll_ready();
            if (done()) return true;
            // Ready work is used up and no timer can bring more, so waiting on is pointless. The
            // clock stays where it is, short of the limit.
            if (impl_->timers.empty()) return false;
            const Instant next = impl_->timers.begin()->first.first;
            if (next > end) {
                manual->set(end);
                return done();
            }
            manual->set(next);
            impl_->fire_due();
        }
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        impl_->poll_ready();
        if (done()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return false;
        impl_->io.run_one_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(10)));
    }
}

void* Runtime::native_io() const { return &impl_->io; }

// ---- select and sleep ----

std::size_t pick_random(std::size_t n) {
    thread_local std::minstd_rand gen{std::random_device{}()};
    return n <= 1 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

// Picks at random among the ready sources, so one that is constantly ready does not shut out the
// others. The array allows for four sources.
std::optional<std::size_t> SelectAwaiter::choose() const {
    std::array<std::size_t, 4> ready{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < count_; ++i)
        if (sources_[i]->ready()) ready[n++] = i;
    if (n == 0) return std::nullopt;
    return ready[pick_random(n)];
}

bool SelectAwaiter::await_ready() {
    if (auto c = choose()) {
        chosen_ = *c;
        return true;
    }
    return false;
}

void SelectAwaiter::await_suspend(std::coroutine_handle<> h) {
    waiter_.set_handle(h);
    for (std::size_t i = 0; i < count_; ++i) waiter_.attach(sources_[i]->wait_list());
}

// After a wake the choice is made afresh, because more sources may have become ready before the
// resume. Without a suspension the choice from await_ready stands.
std::size_t SelectAwaiter::await_resume() {
    if (waiter_.woken()) {
        auto c = choose();
        assert(c && "a source woke its waiter without being ready");
        chosen_ = c.value_or(0);
    }
    return chosen_;
}

Sleep::Sleep(Runtime& rt, Instant deadline) : rt_(&rt) {
    if (deadline <= rt.now()) {
        fired_ = true;
        return;
    }
    // The callback holds this, so the object must stay at its address while the timer is pending;
    // the destructor cancels the timer.
    id_ = rt.call_at(deadline, [this] {
        id_ = {};
        fired_ = true;
        list_.wake_all();
    });
}

Sleep::~Sleep() { rt_->cancel(id_); }

Task<void> sleep_for(Runtime& rt, Duration d) {
    // The timer lives in the coroutine frame, so dropping a waiting task cancels it.
    Sleep s(rt, rt.now() + d);
    co_await select(rt, s);
}

}  // namespace quoralin::ice::rt
