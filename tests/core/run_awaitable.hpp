// Helpers for tests of asynchronous code: run one coroutine to completion on a private
// io_context, and spawn coroutines whose result type has no default constructor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace kiv::test {

// co_spawn needs a default-constructible result; Result<T, E> is not.
template <class T>
boost::asio::awaitable<std::optional<T>> optional_result(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    out.emplace(co_await std::move(task));
    co_return out;
}

template <class T>
T run_awaitable(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failure;
    auto done = [&out, &failure](std::exception_ptr e, std::optional<T> value) {
        failure = e;
        out = std::move(value);
    };
    auto wrapped = optional_result(std::move(task));
    boost::asio::co_spawn(io, std::move(wrapped), done);
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

}  // namespace kiv::test
