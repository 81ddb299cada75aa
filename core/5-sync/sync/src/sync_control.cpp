// The loop's wake-up: notify-one across threads, and the wait that it cuts short.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sync_parts.hpp"

namespace quoralin::client_core::inline sync {

namespace asio = boost::asio;

// Wakes and waits meet under one mutex: wake() takes the registered waiter out and calls it once
// the lock is released, or sets pending_ when nobody waits. pending_ is a flag, not a count, so
// three wakes before the next wait cut only one wait short. set_waiter() consumes that flag by
// calling the new waiter at once.
void SyncControl::wake() {
    std::function<void()> waiter;
    {
        std::lock_guard lock(mutex_);
        if (waiter_) waiter = std::exchange(waiter_, nullptr);
        else pending_ = true;
    }
    if (waiter) waiter();
}

void SyncControl::request_stop() {
    // Set before the wake, so that a loop roused by it already sees the stop.
    stop_.store(true);
    wake();
}

void SyncControl::set_waiter(std::function<void()> waiter) {
    {
        std::lock_guard lock(mutex_);
        if (!pending_) {
            waiter_ = std::move(waiter);
            return;
        }
        pending_ = false;
    }
    waiter();
}

void SyncControl::clear_waiter() {
    std::lock_guard lock(mutex_);
    waiter_ = nullptr;
}

asio::awaitable<bool> wait_or_wake(SyncControl& control, std::chrono::milliseconds length) {
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, length);
    auto woken = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<asio::steady_timer> weak = timer;
    // The waker may be another thread: the cancel itself runs on the loop's runtime.
    control.set_waiter([executor, weak, woken] {
        woken->store(true);
        asio::post(executor, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    });
    // A pending wake has set woken inside set_waiter(), so the timer is not waited on at all.
    if (!woken->load()) co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    control.clear_waiter();
    co_return woken->load();
}

}  // namespace quoralin::client_core::inline sync
