#pragma once
// The bounded channels between the call's audio workers and its runtime: many senders, one
// receiver. Sending never waits (sent, full or closed); the receiver waits either on its
// thread (the playback worker) or as a task of the call's single-threaded runtime (the
// sender task). The channel is closed for the receiver once every sender is gone and it is
// empty, and for the senders once the receiver is gone.
#include <chrono>
#include <cstddef>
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

#include <quoralin/primitives/channel.hpp>

namespace quoralin::webrtc_call {

using primitives::SendResult;

namespace detail {

// The primitives' channel, and the timer of the runtime task that waits on it. What is queued
// goes when the receiver goes.
template <typename T>
struct ChannelCore {
    explicit ChannelCore(std::size_t capacity)
        : channel(capacity, primitives::OnClose::drop, [this](primitives::ChannelEvent e) {
              if (e == primitives::ChannelEvent::sent || e == primitives::ChannelEvent::senders_gone) wake();
          }) {}

    // Wakes the waiting task through its timer, posted to the task's executor, where the timer
    // may be touched. The thread waiter is woken by the channel itself.
    void wake() {
        std::lock_guard lock(waker_mutex);
        if (auto w = std::exchange(waker, nullptr)) boost::asio::post(w->get_executor(), [w] { w->cancel(); });
    }
    void set_waker(std::shared_ptr<boost::asio::steady_timer> timer) {
        std::lock_guard lock(waker_mutex);
        waker = std::move(timer);
    }

    std::mutex waker_mutex;
    std::shared_ptr<boost::asio::steady_timer> waker;
    primitives::Channel<T> channel;
};

}  // namespace detail

template <typename T>
using ChannelSender = primitives::ChannelSender<T>;

template <typename T>
class ChannelReceiver {
public:
    explicit ChannelReceiver(std::shared_ptr<detail::ChannelCore<T>> core)
        : rx_(std::shared_ptr<primitives::Channel<T>>(core, &core->channel)), core_(std::move(core)) {}
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
        if (this != &other) {
            release();
            rx_ = std::move(other.rx_);
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ~ChannelReceiver() { release(); }

    // Blocks the calling thread; nothing once the channel is closed and empty. Never call it
    // from a task of the runtime.
    std::optional<T> receive_blocking() { return rx_.receive(); }

    // What is there now, without waiting.
    std::optional<T> try_receive() { return rx_.try_receive(); }

    // For a task of a single-threaded runtime.
    boost::asio::awaitable<std::optional<T>> receive() {
        auto core = core_;
        auto executor = co_await boost::asio::this_coro::executor;
        for (;;) {
            if (core->channel.ready()) co_return core->channel.try_receive();
            auto timer = std::make_shared<boost::asio::steady_timer>(executor, std::chrono::steady_clock::time_point::max());
            core->set_waker(timer);
            // A send between the look above and the waker's setting woke nobody: look again.
            // A wake posted meanwhile runs only once this task has suspended in the wait.
            if (core->channel.ready()) continue;
            co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
    }

    void release() {
        if (!core_) return;
        rx_.release();
        core_->set_waker(nullptr);
        core_.reset();
    }

private:
    primitives::ChannelReceiver<T> rx_;
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
    auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
    return {ChannelSender<T>(std::shared_ptr<primitives::Channel<T>>(core, &core->channel)), ChannelReceiver<T>(core)};
}

}  // namespace quoralin::webrtc_call
