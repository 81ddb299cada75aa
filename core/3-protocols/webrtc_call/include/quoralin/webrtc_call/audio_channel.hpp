#pragma once
// The bounded channels between the call's audio workers and its runtime: many senders, one
// receiver. Sending never waits (sent, full or closed); the receiver waits either on its
// thread (the playback worker) or as a task of the call's single-threaded runtime (the
// sender task). The channel is closed for the receiver once every sender is gone and it is
// empty, and for the senders once the receiver is gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quoralin::webrtc_call {

enum class SendResult { sent, full, closed };

namespace detail {

template <typename T>
struct ChannelCore {
    explicit ChannelCore(std::size_t c) : capacity(c) {}

    // Wakes whoever waits: a thread on the condition, a task through its timer (posted to
    // the task's executor, where the timer may be touched).
    void wake_locked() {
        changed.notify_all();
        if (auto w = std::exchange(waker, nullptr)) boost::asio::post(w->get_executor(), [w] { w->cancel(); });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::shared_ptr<boost::asio::steady_timer> waker;
};

}  // namespace detail

template <typename T>
class ChannelSender {
public:
    explicit ChannelSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    ChannelSender(const ChannelSender& other) : core_(other.core_) {
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    ChannelSender(ChannelSender&& other) noexcept = default;
    ChannelSender& operator=(ChannelSender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~ChannelSender() { release(); }

    SendResult try_send(T value) {
        if (!core_) return SendResult::closed;
        std::lock_guard lock(core_->mutex);
        if (!core_->receiver_alive) return SendResult::closed;
        if (core_->items.size() >= core_->capacity) return SendResult::full;
        core_->items.push_back(std::move(value));
        core_->wake_locked();
        return SendResult::sent;
    }

    void release() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        if (--core_->senders == 0) core_->wake_locked();
        core_.reset();
    }

private:
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class ChannelReceiver {
public:
    explicit ChannelReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
        release();
        core_ = std::move(other.core_);
        return *this;
    }
    ChannelReceiver(const ChannelReceiver&) = delete;
    ~ChannelReceiver() { release(); }

    // Blocks the calling thread; nothing once the channel is closed and empty. Never call it
    // from a task of the runtime.
    std::optional<T> receive_blocking() {
        std::unique_lock lock(core_->mutex);
        core_->changed.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
        return pop_locked();
    }

    // What is there now, without waiting.
    std::optional<T> try_receive() {
        std::lock_guard lock(core_->mutex);
        return pop_locked();
    }

    // For a task of a single-threaded runtime.
    boost::asio::awaitable<std::optional<T>> receive() {
        auto core = core_;
        auto executor = co_await boost::asio::this_coro::executor;
        for (;;) {
            std::shared_ptr<boost::asio::steady_timer> timer;
            {
                std::lock_guard lock(core->mutex);
                if (!core->items.empty() || core->senders == 0) co_return pop_locked();
                timer = std::make_shared<boost::asio::steady_timer>(executor, std::chrono::steady_clock::time_point::max());
                core->waker = timer;
            }
            // A wake posted meanwhile runs only once this task has suspended in the wait.
            co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
    }

    void release() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        core_->receiver_alive = false;
        core_->items.clear();
        core_->waker.reset();
        core_.reset();
    }

private:
    std::optional<T> pop_locked() {
        if (core_->items.empty()) return std::nullopt;
        T value = std::move(core_->items.front());
        core_->items.pop_front();
        return value;
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
    auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
    return {ChannelSender<T>(core), ChannelReceiver<T>(core)};
}

}  // namespace quoralin::webrtc_call
