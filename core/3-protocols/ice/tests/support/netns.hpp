#pragma once
// Private network namespaces for tests that use real sockets. The process moves into namespace A
// at start; namespace B is a second one, joined to A by a veth pair:
//   A: lo, q0 10.77.0.1/24      B: lo, q1 10.77.0.2/24
// Multicast (mDNS) is routed over the veth in both. Nothing sent here leaves the two namespaces.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <quoralin/ice/rt/runtime.hpp>

namespace ice_test::netns {

// Called first in main, before any thread exists. False when namespaces are not available.
bool enter_private_namespaces();
bool available();
const std::string& unavailable_reason();
// File descriptors of the two namespaces, for setns().
int ns_a();
int ns_b();

// Runs a command to its end inside the given namespace; its exit code.
int run_in(int ns_fd, const std::vector<std::string>& argv);

// A thread in one namespace running its own runtime on the system clock. Work is handed to it
// with run() (which waits for the result) or post().
class PeerThread {
public:
    explicit PeerThread(int ns_fd);
    ~PeerThread();
    PeerThread(const PeerThread&) = delete;
    PeerThread& operator=(const PeerThread&) = delete;

    void post(std::function<void(quoralin::ice::rt::Runtime&)> fn);
    template <typename F>
    auto run(F fn) -> decltype(fn(std::declval<quoralin::ice::rt::Runtime&>())) {
        using R = decltype(fn(std::declval<quoralin::ice::rt::Runtime&>()));
        std::mutex m;
        std::condition_variable cv;
        std::optional<R> out;
        post([&](quoralin::ice::rt::Runtime& rt) {
            R r = fn(rt);
            std::lock_guard lock(m);
            out.emplace(std::move(r));
            cv.notify_all();
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return out.has_value(); });
        return std::move(*out);
    }
    // Runs fn (which must not block) on the peer thread and waits for it.
    void sync(std::function<void(quoralin::ice::rt::Runtime&)> fn);

    // Runs the task the function makes on the peer's runtime; its result, or nothing when the
    // task has not ended within the limit.
    template <typename T>
    std::optional<T> await(std::function<quoralin::ice::rt::Task<T>(quoralin::ice::rt::Runtime&)> make,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto shared = std::make_shared<Shared<T>>();
        post([shared, make](quoralin::ice::rt::Runtime& rt) { rt.spawn(finish<T>(make(rt), shared)); });
        std::unique_lock lock(shared->m);
        shared->cv.wait_for(lock, limit, [&] { return shared->value.has_value(); });
        return shared->value;
    }

private:
    template <typename T>
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::optional<T> value;
    };
    template <typename T>
    static quoralin::ice::rt::Task<void> finish(quoralin::ice::rt::Task<T> task, std::shared_ptr<Shared<T>> shared) {
        T v = co_await task;
        std::lock_guard lock(shared->m);
        shared->value.emplace(std::move(v));
        shared->cv.notify_all();
    }
    void main(int ns_fd);
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    quoralin::ice::rt::Runtime* rt_ = nullptr;
    std::atomic<bool> stop_{false};
};

// The number of open file descriptors of this process.
std::size_t open_fds();

}  // namespace ice_test::netns
