/*
 * Holds one scripted fault per route and counts requests, all under one mutex. set() installs or
 * replaces a script, or removes it when nothing remains; take() consumes it. clear() leaves the
 * counts alone.
 */
#include "faults.hpp"

namespace quoralin::server {

void FaultTable::set(const std::string& route, FaultScript script) {
    std::lock_guard lock(mutex_);
    if (script.remaining <= 0)
        scripts_.erase(route);
    else
        scripts_[route] = script;
}

void FaultTable::clear() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
}

std::optional<FaultScript> FaultTable::take(const std::string& route) {
    std::lock_guard lock(mutex_);
    ++seen_[route];
    auto it = scripts_.find(route);
    if (it == scripts_.end()) return std::nullopt;
    if (it->second.after > 0) {
        --it->second.after;
        return std::nullopt;
    }
    // Copied before the countdown, as the erase ends the stored one. With after 2 and remaining 1,
    // two calls pass, the third gets the script and the fourth finds none.
    FaultScript script = it->second;
    if (--it->second.remaining <= 0) scripts_.erase(it);
    return script;
}

std::map<std::string, std::int64_t> FaultTable::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

}  // namespace quoralin::server
