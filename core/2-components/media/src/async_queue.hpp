#pragma once
// Between the peer connection's tasks, for one single-threaded executor: a bounded queue that
// drops when full and wakes a waiting reader, and the per-kind event dispatcher that runs a
// handler's coroutine to its end before the next event. Both queue in the primitives' channel,
// in its form without a lock.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <quoralin/primitives/channel.hpp>

namespace quoralin::media::detail {

template <typename T>
class AsyncQueue {
public:
    AsyncQueue(boost::asio::any_io_executor executor, std::size_t capacity)
        : wake_(executor), items_(capacity, primitives::OnClose::drop, [this](primitives::ChannelEvent e) {
              if (e == primitives::ChannelEvent::sent || e == primitives::ChannelEvent::closed) wake_.cancel();
          }) {}

    // False when the value was dropped (full or closed).
    bool push(T value) { return items_.try_send(std::move(value)) == primitives::SendResult::sent; }

    // Pending values are dropped; every waiting and later pop yields nothing.
    void close() { items_.close(); }

    bool closed() const { return items_.closed(); }

    boost::asio::awaitable<std::optional<T>> pop() {
        for (;;) {
            if (auto value = items_.try_receive()) co_return value;
            if (items_.ended()) co_return std::nullopt;
            wake_.expires_at(std::chrono::steady_clock::time_point::max());
            co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
    }

private:
    boost::asio::steady_timer wake_;
    primitives::Channel<T, primitives::SingleThread> items_;
};

template <typename T>
class EventDispatcher : public std::enable_shared_from_this<EventDispatcher<T>> {
public:
    using Handler = std::function<boost::asio::awaitable<void>(T)>;

    explicit EventDispatcher(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

    void set_handler(Handler handler) {
        if (!released_) handler_ = std::move(handler);
    }

    void post(T event) {
        if (released_) return;
        (void)pending_.try_send(std::move(event));  // unbounded and never closed
        if (draining_) return;
        draining_ = true;
        boost::asio::co_spawn(executor_, drain(this->shared_from_this()), boost::asio::detached);
    }

    // Delivers what is queued, then lets go of the handler (and what it holds).
    void release_after_drain() {
        if (released_) return;
        released_ = true;
        if (!draining_) handler_ = nullptr;
    }

private:
    static boost::asio::awaitable<void> drain(std::shared_ptr<EventDispatcher> self) {
        while (auto event = self->pending_.try_receive()) {
            Handler handler = self->handler_;
            if (!handler) continue;
            try {
                co_await handler(std::move(*event));
            } catch (...) {
                // A handler's failure is its own; later events still go out.
            }
        }
        self->draining_ = false;
        if (self->released_) self->handler_ = nullptr;
    }

    boost::asio::any_io_executor executor_;
    Handler handler_;
    primitives::Channel<T, primitives::SingleThread> pending_;
    bool draining_ = false;
    bool released_ = false;
};

}  // namespace quoralin::media::detail
