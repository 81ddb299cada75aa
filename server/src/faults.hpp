#pragma once
// Scripted faults for tests: per route key, the next N requests are answered as scripted.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quoralin::server {

struct FaultScript {
    int status = 0;          // answer this status with an error body instead of the handler
    std::int64_t delay_ms = 0;  // wait, then run the handler normally
    bool stall = false;      // never answer
    bool reset = false;      // drop the connection without an answer
    bool malformed = false;  // answer 200 with a body that is not JSON
    bool lose_answer = false;  // run the handler, then drop the connection without its answer
    std::int64_t close_after_ms = 0;  // WebSocket: accept, then close from our side after this
    std::int64_t remaining = 1;
    std::int64_t after = 0;  // requests of the route that pass untouched first
};

class FaultTable {
public:
    void set(const std::string& route, FaultScript script);
    void clear();
    // Takes one use of the route's script, if any; also counts the request.
    std::optional<FaultScript> take(const std::string& route);
    // Requests seen per route key since start, so tests can tell what a client sent.
    std::map<std::string, std::int64_t> seen() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, FaultScript> scripts_;
    std::map<std::string, std::int64_t> seen_;
};

}  // namespace quoralin::server
