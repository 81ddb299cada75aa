/*
 * Runs the client library's update check to its end on the calling thread. `update_check_worker`
 * calls `run_update_check`, which blocks while a private event loop drives the coroutine; log
 * lines and the toast leave through the two callbacks, and a failure comes back as a Status that
 * the worker logs.
 */
#include "quoralin/app/update_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include <quoralin/service/update_check.hpp>

#include "quoralin/platform/app_log.hpp"
#include "quoralin/backend/desktop_notifier.hpp"
#include "quoralin/platform/fatal.hpp"

namespace quoralin::app {
using platform::log_line;
using platform::describe_exception;

UpdateToast staged_update_toast(std::string_view version) {
    return {"Доступно обновление Quoralin",
            "Версия " + std::string(version) +
                " загружена. Установка не прервёт текущий звонок и запускается только вручную."};
}

Status run_update_check() {
    boost::asio::io_context runtime(1);
    auto check = client_core::default_update_check();
    check.log = [](std::string_view line) { log_line(line); };
    check.notify = [](std::string_view version) {
        const auto toast = staged_update_toast(version);
        backend::notify_desktop(toast.title, toast.body);
    };
    std::optional<Status> outcome;
    // The handler writes to a local by reference, which holds because `runtime.run()` below calls
    // it before this function returns. An exception becomes an ordinary failure here.
    boost::asio::co_spawn(runtime, client_core::run_update_check(check), [&](std::exception_ptr failure, Status done) {
        if (failure) outcome = fail(describe_exception(failure));
        else outcome = std::move(done);
    });
    runtime.run();
    // `run()` returns when no work is left, so an empty outcome means the handler was never
    // called.
    if (!outcome) return fail("update task did not complete");
    return *outcome;
}

void update_check_worker() {
    auto done = run_update_check();
    if (!done) log_line("automatic update deferred: " + done.error().full());
}

}  // namespace quoralin::app
