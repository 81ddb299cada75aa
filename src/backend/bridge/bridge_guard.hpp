#pragma once
// Crossings from Qt into the backend: an exception escaping one is unrecoverable. It is logged
// through the fatal-failure hook, followed by an entry naming the crossing, and the process ends.
#include <exception>
#include <string_view>

namespace quoralin::backend {

[[noreturn]] void fatal_crossing(std::string_view label, std::exception_ptr failure) noexcept;

template <typename F>
decltype(auto) bridge_call(std::string_view label, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        fatal_crossing(label, std::current_exception());
    }
}

}  // namespace quoralin::backend
