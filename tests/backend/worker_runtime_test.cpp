// The operation pattern: a fresh runtime per operation thread, its result delivered on the GUI
// thread, the runtime failure text, and the offline classification.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/chat_backend.hpp"
#include "quoralin/backend/worker_runtime.hpp"
#include "qt_test_app.hpp"

namespace {

namespace asio = boost::asio;
using quoralin::backend::OperationResult;
using quoralin::backend::WorkerRuntime;
using quoralin::testing::process_events_until;
using quoralin::testing::qt_test_app;

// Runs small coroutines through the worker runtime and checks where and how their results arrive.
// wait_then suspends on a 1 ms timer, so it finishes only if the runtime is really being run.
// spawn_operation hands the result to a callback that takes the ChatBackend, so the tests must
// process Qt events before they can see it; run_on_worker_runtime returns the result straight to
// its caller. The runtime comes from a factory, which one test makes fail. The last test needs no
// runtime and classifies plain errors.
asio::awaitable<OperationResult<int>> wait_then(WorkerRuntime& runtime, int value) {
    asio::steady_timer timer(runtime, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return value;
}

TEST(WorkerRuntime, ResultArrivesOnTheGuiThreadInPostingOrder) {
    qt_test_app();
    ChatBackend backend;
    const auto gui = std::this_thread::get_id();
    std::vector<int> seen;
    std::atomic<int> posted{0};
    for (int n : {1, 2}) {
        quoralin::backend::spawn_operation<int>(
            backend.qt_thread(), backend.services().worker_runtime,
            [n, &posted](WorkerRuntime& runtime) -> asio::awaitable<OperationResult<int>> {
                auto result = co_await wait_then(runtime, n);
                ++posted;
                co_return result;
            },
            [&, gui](ChatBackend& b, OperationResult<int> result) {
                EXPECT_EQ(std::this_thread::get_id(), gui);
                ASSERT_TRUE(result);
                // No lock is needed: the check above holds this callback to the GUI thread, which
                // is also the one that reads seen.
                seen.push_back(*result);
                b.setBusy(false);
            },
            [](ChatBackend&) { ADD_FAILURE() << "no unrecoverable failure expected"; });
        // The second starts only after the first has posted, so posting order is known.
        ASSERT_TRUE(process_events_until([&] { return posted == n; }));
    }
    ASSERT_TRUE(process_events_until([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(WorkerRuntime, OperationEndsWhileItsSecondaryTasksStillWait) {
    std::atomic<bool> secondary_released{false};
    struct Flag {
        std::atomic<bool>* released;
        ~Flag() { released->store(true); }
    };
    auto task = [&](WorkerRuntime& runtime) -> asio::awaitable<OperationResult<int>> {
        asio::co_spawn(
            runtime,
            [flag = std::make_shared<Flag>(Flag{&secondary_released}), &runtime]() -> asio::awaitable<void> {
                // A day is far longer than the test, so it can finish only if the runtime does not
                // wait for this task.
                asio::steady_timer idle(runtime, std::chrono::hours(24));
                co_await idle.async_wait(asio::use_awaitable);
            },
            asio::detached);
        co_return 7;
    };
    const auto result = quoralin::backend::run_on_worker_runtime<int>(quoralin::backend::make_worker_runtime, task);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 7);
    EXPECT_TRUE(secondary_released) << "shutting the runtime down ends the waiting task";
}

TEST(WorkerRuntime, RuntimeFailureBecomesTheOperationsFailure) {
    qt_test_app();
    quoralin::backend::BackendServices failing;
    // The factory fails, so there is no runtime to run the task on; the error text is built in
    // place in the result.
    failing.worker_runtime = [] {
        return quoralin::Result<std::unique_ptr<WorkerRuntime>, std::string>(tl::unexpect, "Не удалось запустить клиентский runtime");
    };
    ChatBackend backend(std::move(failing));
    // Set before the start because the result callback clears it. The unrecoverable-failure
    // callback is empty, so if it ran instead, busy would stay true and the wait below would time
    // out.
    backend.setBusy(true);
    bool task_ran = false;
    quoralin::backend::spawn_operation<int>(
        backend.qt_thread(), backend.services().worker_runtime,
        [&](WorkerRuntime& runtime) { task_ran = true; return wait_then(runtime, 1); },
        [](ChatBackend& b, OperationResult<int> result) {
            b.setBusy(false);
            b.setStatus(result ? QStringLiteral("ok") : QString::fromStdString(result.error()));
        },
        [](ChatBackend&) {});
    EXPECT_TRUE(process_events_until([&] { return !backend.getBusy(); }));
    EXPECT_FALSE(task_ran);
    EXPECT_EQ(backend.getStatus(), QStringLiteral("Не удалось запустить клиентский runtime"));
}

TEST(WorkerRuntime, OfflineClassification) {
    using quoralin::Error;
    using quoralin::ErrorKind;
    // Offline and timeout errors count as no network, also after context has been added twice. An
    // HTTP 500 came from a server that answered, and a locked database is local, so neither
    // counts.
    struct Case {
        const char* name;
        Error error;
        bool offline;
    } cases[] = {
        {"refused, wrapped twice", Error(ErrorKind::offline, "connection failed: connection refused").context("flush outbox").context("send"), true},
        {"timeout", Error(ErrorKind::timeout, "network timeout: request deadline passed"), true},
        {"server status", Error("HTTP 500").context("send"), false},
        {"store failure", Error("database is locked"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quoralin::backend::is_network_error(c.error), c.offline);
    }
}

}  // namespace
