#pragma once
// The one queue between tasks and threads: a FIFO channel, bounded or not, that many may send
// into and one reads from. Sending never waits (sent, full or closed). The reader takes what is
// there, or blocks its thread for the next item, or, as a task of an event loop, waits in its
// loop's own way and is told through the listener when to look again.
//
// The channel ends for the reader once it is empty and nothing more can come: when the last
// counted sender has gone, or when the channel was closed. Closing refuses every later send
// and either keeps what is queued for the reader or drops it, as chosen at construction.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace quoralin::primitives {

enum class SendResult { sent, full, closed };

// What just changed, for a waiter outside the channel.
enum class ChannelEvent {
    sent,          // an item was queued
    received,      // an item was taken: there is room for one more
    senders_gone,  // the last counted sender went: the reader sees the end once it is empty
    closed,        // sends are refused from now on
};

enum class OnClose { keep, drop };

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// The lock of a channel whose ends all run on one thread (the tasks of one event loop): it
// takes no lock, and such a channel has no blocking receive.
struct SingleThread {
    void lock() {}
    void unlock() {}
};

template <typename T, typename Mutex = std::mutex>
class ChannelSender;
template <typename T, typename Mutex = std::mutex>
class ChannelReceiver;

template <typename T, typename Mutex = std::mutex>
class Channel {
    static constexpr bool kThreaded = !std::is_same_v<Mutex, SingleThread>;

public:
    // Called with the channel's lock held, on the thread that made the change: it may only
    // schedule a wake, never call back into the channel.
    using Listener = std::function<void(ChannelEvent)>;

    explicit Channel(std::size_t capacity = kUnbounded, OnClose on_close = OnClose::keep, Listener listener = {})
        : capacity_(capacity), on_close_(on_close), listener_(std::move(listener)) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // The value is moved from only when it was sent, so a full channel leaves it to retry.
    SendResult try_send(T&& value) {
        std::lock_guard lock(mutex_);
        if (closed_) return SendResult::closed;
        if (items_.size() >= capacity_) return SendResult::full;
        items_.push_back(std::move(value));
        changed_locked(ChannelEvent::sent);
        return SendResult::sent;
    }
    SendResult try_send(const T& value) { return try_send(T(value)); }

    // The next item, without waiting.
    std::optional<T> try_receive() {
        std::lock_guard lock(mutex_);
        return pop_locked();
    }

    // Blocks the calling thread for the next item; nothing once the channel has ended. Never
    // call it from a task of an event loop.
    std::optional<T> receive()
        requires kThreaded
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_locked(); });
        return pop_locked();
    }

    // As receive(), giving up after `timeout`; nothing then too (ended() tells which).
    template <typename Rep, typename Period>
    std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout)
        requires kThreaded
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return ready_locked(); });
        return pop_locked();
    }

    // Refuses every later send; what is queued stays for the reader or goes, as chosen.
    void close() {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        more_coming_ = false;
        if (on_close_ == OnClose::drop) items_.clear();
        changed_locked(ChannelEvent::closed);
    }

    // An item is there or the channel has ended: a receive would not wait.
    bool ready() const {
        std::lock_guard lock(mutex_);
        return ready_locked();
    }
    bool ended() const {
        std::lock_guard lock(mutex_);
        return items_.empty() && !more_coming_;
    }
    // Sends are refused.
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    friend class ChannelSender<T, Mutex>;

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }
    void release_sender() {
        std::lock_guard lock(mutex_);
        if (--senders_ != 0) return;
        more_coming_ = false;
        changed_locked(ChannelEvent::senders_gone);
    }

    bool ready_locked() const { return !items_.empty() || !more_coming_; }

    std::optional<T> pop_locked() {
        if (items_.empty()) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        changed_locked(ChannelEvent::received);
        return value;
    }

    void changed_locked(ChannelEvent event) {
        if constexpr (kThreaded) changed_.notify_all();
        if (listener_) listener_(event);
    }

    mutable Mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> items_;
    const std::size_t capacity_;
    const OnClose on_close_;
    const Listener listener_;
    std::size_t senders_ = 0;
    bool closed_ = false;
    // Until a close or the last counted sender's going; a channel nobody counts senders of
    // ends only by close().
    bool more_coming_ = true;
};

// A counted sending end: copies count too, and the channel's end comes when the last goes.
template <typename T, typename Mutex>
class ChannelSender {
public:
    ChannelSender() = default;
    explicit ChannelSender(std::shared_ptr<Channel<T, Mutex>> channel) : channel_(std::move(channel)) {
        if (channel_) channel_->add_sender();
    }
    ChannelSender(const ChannelSender& other) : ChannelSender(other.channel_) {}
    ChannelSender(ChannelSender&& other) noexcept = default;
    ChannelSender& operator=(ChannelSender other) noexcept {
        std::swap(channel_, other.channel_);
        return *this;
    }
    ~ChannelSender() { release(); }

    SendResult try_send(T value) {
        if (!channel_) return SendResult::closed;
        return channel_->try_send(std::move(value));
    }

    void release() {
        if (auto channel = std::exchange(channel_, nullptr)) channel->release_sender();
    }

private:
    std::shared_ptr<Channel<T, Mutex>> channel_;
};

// The reading end; it closes the channel when it goes.
template <typename T, typename Mutex>
class ChannelReceiver {
public:
    ChannelReceiver() = default;
    explicit ChannelReceiver(std::shared_ptr<Channel<T, Mutex>> channel) : channel_(std::move(channel)) {}
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
        if (this != &other) {
            release();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ~ChannelReceiver() { release(); }

    std::optional<T> try_receive() { return channel_->try_receive(); }
    std::optional<T> receive() { return channel_->receive(); }
    template <typename Rep, typename Period>
    std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
        return channel_->receive_for(timeout);
    }
    bool ready() const { return channel_->ready(); }
    bool ended() const { return channel_->ended(); }

    void release() {
        if (auto channel = std::exchange(channel_, nullptr)) channel->close();
    }

private:
    std::shared_ptr<Channel<T, Mutex>> channel_;
};

template <typename T, typename Mutex = std::mutex>
std::pair<ChannelSender<T, Mutex>, ChannelReceiver<T, Mutex>> make_channel(
    std::size_t capacity, OnClose on_close = OnClose::keep, typename Channel<T, Mutex>::Listener listener = {}) {
    auto channel = std::make_shared<Channel<T, Mutex>>(capacity, on_close, std::move(listener));
    return {ChannelSender<T, Mutex>(channel), ChannelReceiver<T, Mutex>(channel)};
}

}  // namespace quoralin::primitives
