// A wait of a login raced against the login's cancellation token. When the token wins, the wait
// is cancelled and has ended before the race completes: a request has abandoned its transfer
// and closed its connection, a listener has closed its socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/cancellation_condition.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "rt/sync.hpp"
#include "rt/task.hpp"

namespace kiv {
namespace detail {

// The group keeps a result for each operation, also the cancelled one: it must have an empty one.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> work) {
    T value = co_await std::move(work);
    co_return std::optional<T>(std::move(value));
}

}  // namespace detail

// The outcome of `work`, or none when `token` is cancelled first (or already was: then `work`
// never starts). An exception that ends `work` ends the race too (asio's `||` would go on
// waiting for the token).
template <class T>
boost::asio::awaitable<std::optional<T>> until_cancelled(boost::asio::awaitable<T> work,
                                                         rt::CancellationToken token) {
    namespace asio = boost::asio;
    if (token.is_cancelled()) co_return std::nullopt;
    auto ex = co_await asio::this_coro::executor;
    auto wrapped = detail::as_optional(std::move(work));
    auto working = asio::co_spawn(ex, std::move(wrapped), asio::deferred);
    auto cancelled = asio::co_spawn(ex, token.cancelled(), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(working), std::move(cancelled));
    const asio::experimental::wait_for_one first(asio::cancellation_type::terminal);
    auto both_ended = group.async_wait(first, asio::deferred);
    auto [order, work_error, outcome, token_error] = co_await std::move(both_ended);
    co_await rt::throw_if_dropped();
    if (order[0] == 1) {
        if (token_error) std::rethrow_exception(token_error);
        co_return std::nullopt;
    }
    if (work_error) std::rethrow_exception(work_error);
    co_return std::move(outcome);
}

}  // namespace kiv
