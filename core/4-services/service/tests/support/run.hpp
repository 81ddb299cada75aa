#pragma once
// Runs one operation to its end on a fresh single-threaded runtime, as an operation thread does.
#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace quoralin::testing {

template <typename T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io(1);
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) out.emplace(std::move(value));
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

}  // namespace quoralin::testing
