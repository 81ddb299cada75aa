#pragma once
// Queues between the peer connection's tasks, for one single-threaded executor: a bounded
// queue that drops when full and wakes a waiting reader, and the per-kind event queue that
// runs a handler's coroutine to its end before the next event.
#include <chrono>
#include <cstddef>
#include <deque>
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

namespace quoralin::media::detail {

template <typename T>
class AsyncQueue {
public:
    AsyncQueue(boost::asio::any_io_executor executor, std::size_t capacity) : capacity_(capacity), wake_(executor) {}

    // False when the value was dropped (full or closed).
    bool push(T value) {
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(value));
        wake_.cancel();
        return true;
    }

    // Pending values are dropped; every waiting and later pop yields nothing.
    void close() {
        closed_ = true;
        items_.clear();
        wake_.cancel();
    }

    bool closed() const { return closed_; }

    boost::asio::awaitable<std::optional<T>> pop() {
        for (;;) {
            if (closed_) co_return std::nullopt;
            if (!items_.empty()) {
                T value = std::move(items_.front());
                items_.pop_front();
                co_return value;
            }
            wake_.expires_at(std::chrono::steady_clock::time_point::max());
            co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
    }

private:
    std::size_t capacity_;
    std::deque<T> items_;
    bool closed_ = false;
    boost::asio::steady_timer wake_;
};

template <typename T>
class EventQueue : public std::enable_shared_from_this<EventQueue<T>> {
public:
    using Handler = std::function<boost::asio::awaitable<void>(T)>;

    explicit EventQueue(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

    void set_handler(Handler handler) {
        if (!released_) handler_ = std::move(handler);
    }

    void post(T event) {
        if (released_) return;
        pending_.push_back(std::move(event));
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
    static boost::asio::awaitable<void> drain(std::shared_ptr<EventQueue> self) {
        while (!self->pending_.empty()) {
            T event = std::move(self->pending_.front());
            self->pending_.pop_front();
            Handler handler = self->handler_;
            if (!handler) continue;
            try {
                co_await handler(std::move(event));
            } catch (...) {
                // A handler's failure is its own; later events still go out.
            }
        }
        self->draining_ = false;
        if (self->released_) self->handler_ = nullptr;
    }

    boost::asio::any_io_executor executor_;
    Handler handler_;
    std::deque<T> pending_;
    bool draining_ = false;
    bool released_ = false;
};

}  // namespace quoralin::media::detail
