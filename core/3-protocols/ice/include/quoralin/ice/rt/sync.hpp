#pragma once
// Channels, close-only signals, an asynchronous mutex, a wait group and pending results for the
// single-threaded runtime. Every task of a runtime runs on its one thread and tasks interleave
// only where they wait. Nothing here locks: the channel is the primitives' one without a lock.
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <quoralin/primitives/channel.hpp>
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
// The primitives' channel, with the runtime's wait lists for its waiting tasks: a send wakes
// every waiting receiver, a take the first waiting sender, the receiver's going every sender.

template <typename T>
using Queue = primitives::Channel<T, primitives::SingleThread>;

template <typename T>
struct ChannelState final : Source {
    ChannelState(Runtime& r, std::size_t cap)
        : rt(&r), channel(cap, primitives::OnClose::keep, [this](primitives::ChannelEvent e) { wake(e); }) {}
    bool ready() const override { return channel.ready(); }
    WaitList& wait_list() override { return recv_list; }

    void wake(primitives::ChannelEvent e) {
        switch (e) {
            case primitives::ChannelEvent::sent:
            case primitives::ChannelEvent::senders_gone: recv_list.wake_all(); break;
            case primitives::ChannelEvent::received: send_list.wake_one(); break;
            case primitives::ChannelEvent::closed: send_list.wake_all(); break;
        }
    }

    Runtime* rt;
    WaitList recv_list;
    WaitList send_list;
    Queue<T> channel;
};

template <typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<ChannelState<T>> st)
        : tx_(std::shared_ptr<Queue<T>>(st, &st->channel)), st_(std::move(st)) {}

    // Waits for room; false when the receiver is gone.
    Task<bool> send(T value) const { return send_on(st_, std::move(value)); }
    static Task<bool> send_on(std::shared_ptr<ChannelState<T>> st, T value) {
        for (;;) {
            switch (st->channel.try_send(std::move(value))) {
                case primitives::SendResult::sent: co_return true;
                case primitives::SendResult::closed: co_return false;
                case primitives::SendResult::full: break;
            }
            co_await WaitOn(*st->rt, st->send_list);
        }
    }
    // Never waits: false when the channel is full or the receiver is gone.
    bool try_send(T value) { return tx_.try_send(std::move(value)) == primitives::SendResult::sent; }

private:
    primitives::ChannelSender<T, primitives::SingleThread> tx_;
    std::shared_ptr<ChannelState<T>> st_;
};

template <typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<ChannelState<T>> st)
        : rx_(std::shared_ptr<Queue<T>>(st, &st->channel)), st_(std::move(st)) {}

    // Ready when an element is queued or every sender is gone.
    Source& source() { return *st_; }
    // The next element; nothing when the channel is empty (closed or not).
    std::optional<T> try_recv() { return rx_.try_receive(); }
    bool closed() const { return rx_.ended(); }
    // The next element, or nothing once the channel is closed and drained.
    Task<std::optional<T>> recv() { return recv_on(st_); }
    static Task<std::optional<T>> recv_on(std::shared_ptr<ChannelState<T>> st) {
        for (;;) {
            if (auto v = st->channel.try_receive()) co_return v;
            if (st->channel.ended()) co_return std::nullopt;
            co_await WaitOn(*st->rt, st->recv_list);
        }
    }

private:
    primitives::ChannelReceiver<T, primitives::SingleThread> rx_;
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
