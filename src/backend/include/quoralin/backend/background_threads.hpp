#pragma once
// The threads the backend starts count themselves here from the moment they are asked for until
// they end, so the process can wait for them once the window has gone and before Qt and the
// program's statics go: a thread still inside TLS or the store while the libraries unload
// crashes the process on its way out.
#include <chrono>
#include <cstddef>

namespace quoralin::backend {

// Held by one thread's entry while it may still run; moving hands the count on.
class BackgroundThreadTicket {
public:
    BackgroundThreadTicket();
    BackgroundThreadTicket(BackgroundThreadTicket&& other) noexcept : counted_(other.counted_) { other.counted_ = false; }
    BackgroundThreadTicket& operator=(BackgroundThreadTicket&&) = delete;
    BackgroundThreadTicket(const BackgroundThreadTicket&) = delete;
    ~BackgroundThreadTicket();

private:
    bool counted_ = true;
};

// How many counted threads are still running.
std::size_t background_threads_running();

// Waits until every counted thread has ended or `limit` has passed; answers how many still run.
std::size_t wait_for_background_threads(std::chrono::milliseconds limit);

// The end of the process's background work: no more interface sounds start, and the sounds
// playing and every counted thread are waited for, all within `limit`. Answers how many
// threads still run (the sounds still playing count as one).
std::size_t finish_background_work(std::chrono::milliseconds limit);

// No counted thread runs and no interface sound plays.
bool background_work_finished();

}  // namespace quoralin::backend
