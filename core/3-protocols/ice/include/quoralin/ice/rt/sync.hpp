#pragma once
// Channels, close-only signals, an asynchronous mutex, a wait group and pending results for the
// single-threaded runtime. Nothing here locks: every task of a runtime runs on its one thread
// and tasks interleave only where they wait.
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <quoralin/ice/rt/runtime.hpp>

namespace quoralin::ice::rt {

// Suspends until one of the list's wakes reaches this waiter.
class WaitOn {
public:
    WaitOn(Runtime& rt, WaitList& list) : waiter_(rt), list_(&list) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        waiter_.set_handle(h);
        waiter_.attach(*list_);
    }
    void await_resume() const noexcept {}

private:
    Waiter waiter_;
    WaitList* list_;
};

// ---- bounded channel: many senders, one receiver ----

template <typename T>
struct ChannelState final : Source {
    ChannelState(Runtime& r, std::size_t cap) : rt(&r), capacity(cap) {}
    bool ready() const override { return !items.empty() || senders == 0; }
    WaitList& wait_list() override { return recv_list; }

    Runtime* rt;
    std::size_t capacity;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver = true;
    WaitList recv_list;
    WaitList send_list;
};

template <typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<ChannelState<T>> st) : st_(std::move(st)) { ++st_->senders; }
    Sender(const Sender& o) : st_(o.st_) {
        if (st_) ++st_->senders;
    }
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Sender() { drop(); }

    // Waits for room; false when the receiver is gone.
    Task<bool> send(T value) const { return send_on(st_, std::move(value)); }
    static Task<bool> send_on(std::shared_ptr<ChannelState<T>> st, T value) {
        for (;;) {
            if (!st->receiver) co_return false;
            if (st->items.size() < st->capacity) {
                st->items.push_back(std::move(value));
                st->recv_list.wake_all();
                co_return true;
            }
            co_await WaitOn(*st->rt, st->send_list);
        }
    }
    // Never waits: false when the channel is full or the receiver is gone.
    bool try_send(T value) {
        if (!st_->receiver || st_->items.size() >= st_->capacity) return false;
        st_->items.push_back(std::move(value));
        st_->recv_list.wake_all();
        return true;
    }

private:
    void drop() {
        if (!st_) return;
        if (--st_->senders == 0) st_->recv_list.wake_all();
        st_.reset();
    }
    std::shared_ptr<ChannelState<T>> st_;
};

template <typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<ChannelState<T>> st) : st_(std::move(st)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            drop();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { drop(); }

    // Ready when an element is queued or every sender is gone.
    Source& source() { return *st_; }
    // The next element; nothing when the channel is empty (closed or not).
    std::optional<T> try_recv() {
        if (st_->items.empty()) return std::nullopt;
        T v = std::move(st_->items.front());
        st_->items.pop_front();
        st_->send_list.wake_one();
        return v;
    }
    bool closed() const { return st_->items.empty() && st_->senders == 0; }
    // The next element, or nothing once the channel is closed and drained.
    Task<std::optional<T>> recv() { return recv_on(st_); }
    static Task<std::optional<T>> recv_on(std::shared_ptr<ChannelState<T>> st) {
        for (;;) {
            if (!st->items.empty()) {
                T v = std::move(st->items.front());
                st->items.pop_front();
                st->send_list.wake_one();
                co_return std::optional<T>(std::move(v));
            }
            if (st->senders == 0) co_return std::nullopt;
            co_await WaitOn(*st->rt, st->recv_list);
        }
    }

private:
    void drop() {
        if (!st_) return;
        st_->receiver = false;
        st_->send_list.wake_all();
        st_.reset();
    }
    std::shared_ptr<ChannelState<T>> st_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(Runtime& rt, std::size_t capacity) {
    auto st = std::make_shared<ChannelState<T>>(rt, capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

// ---- signal that fires when its sender goes (nothing is ever sent on it) ----

struct SignalState final : Source {
    bool ready() const override { return fired; }
    WaitList& wait_list() override { return list; }
    bool fired = false;
    WaitList list;
};

class SignalReceiver {
public:
    explicit SignalReceiver(std::shared_ptr<SignalState> st) : st_(std::move(st)) {}
    Source& source() { return *st_; }
    bool fired() const { return st_->fired; }

private:
    std::shared_ptr<SignalState> st_;
};

class SignalSender {
public:
    SignalSender() : st_(std::make_shared<SignalState>()) {}
    SignalSender(SignalSender&&) noexcept = default;
    SignalSender& operator=(SignalSender&& o) noexcept {
        if (this != &o) {
            fire();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~SignalSender() { fire(); }
    SignalReceiver subscribe() const { return SignalReceiver(st_); }
    void fire() {
        if (!st_ || st_->fired) return;
        st_->fired = true;
        st_->list.wake_all();
    }

private:
    std::shared_ptr<SignalState> st_;
};

// ---- asynchronous mutex: FIFO, ownership handed to the next waiter ----

class AsyncMutex {
public:
    explicit AsyncMutex(Runtime& rt) : rt_(&rt) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }

    private:
        AsyncMutex* m_ = nullptr;
    };

    class LockAwaiter {
    public:
        explicit LockAwaiter(AsyncMutex& m) : m_(&m), waiter_(*m.rt_) {}
        bool await_ready() {
            if (m_->locked_) return false;
            m_->locked_ = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> h) {
            waiter_.set_handle(h);
            waiter_.attach(m_->waiters_);
        }
        Guard await_resume() { return Guard(m_); }

    private:
        AsyncMutex* m_;
        Waiter waiter_;
    };

    LockAwaiter lock() { return LockAwaiter(*this); }
    bool locked() const { return locked_; }

private:
    void unlock() {
        if (waiters_.empty())
            locked_ = false;
        else
            waiters_.wake_one();  // stays locked: the woken waiter owns it now
    }
    Runtime* rt_;
    bool locked_ = false;
    WaitList waiters_;
};

// ---- wait group: waits until every token has been given back ----

class WaitGroup {
    struct State final : Source {
        bool ready() const override { return count == 0; }
        WaitList& wait_list() override { return list; }
        std::size_t count = 0;
        WaitList list;
    };

public:
    explicit WaitGroup(Runtime& rt) : rt_(&rt), st_(std::make_shared<State>()) {}

    class Token {
    public:
        Token() = default;
        explicit Token(std::shared_ptr<State> st) : st_(std::move(st)) { ++st_->count; }
        Token(Token&&) noexcept = default;
        Token& operator=(Token&& o) noexcept {
            if (this != &o) {
                release();
                st_ = std::move(o.st_);
            }
            return *this;
        }
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token() { release(); }
        void release() {
            if (!st_) return;
            if (--st_->count == 0) st_->list.wake_all();
            st_.reset();
        }

    private:
        std::shared_ptr<State> st_;
    };

    Token token() { return Token(st_); }
    Task<void> wait() const { return wait_on(rt_, st_); }

private:
    static Task<void> wait_on(Runtime* rt, std::shared_ptr<State> st) {
        while (st->count != 0) co_await WaitOn(*rt, st->list);
    }

public:

private:
    Runtime* rt_;
    std::shared_ptr<State> st_;
};

// ---- a task run on its own, whose result another task can wait for ----

template <typename T>
class Pending {
    struct State final : Source {
        bool ready() const override { return value.has_value(); }
        WaitList& wait_list() override { return list; }
        std::optional<T> value;
        WaitList list;
    };

    static Task<void> run(std::shared_ptr<State> st, Task<T> task) {
        T v = co_await task;
        st->value.emplace(std::move(v));
        st->list.wake_all();
    }

public:
    Pending(Runtime& rt, Task<T> task) : st_(std::make_shared<State>()) { rt.spawn(run(st_, std::move(task))); }
    Source& source() { return *st_; }
    bool ready() const { return st_->value.has_value(); }
    T take() { return std::move(*st_->value); }

private:
    std::shared_ptr<State> st_;
};

}  // namespace quoralin::ice::rt
