// Running blocking work (file I/O, a browser launcher) on the runtime's blocking-task pool from
// inside a task, resuming on the task's own executor.
//
// Usage (inside a coroutine on the runtime):
//   auto write = [path, text] { return write_file(path, text); };  // named local (g++ 12)
//   kiv::rt::BlockingResult<WriteResult> r = co_await kiv::rt::run_blocking(std::move(write));
//   if (!r) report("background task failed");  // the function threw: r.error().what says what
//   else use(*r);
// The function runs to its end even when the task is dropped meanwhile; the task then sees the
// drop at its next cancellable co_await. A function returning void gives BlockingResult<Unit>.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "rt/runtime.hpp"
#include "util/exception_text.hpp"
#include "util/result.hpp"

namespace kiv::rt {

// The blocking function ended with an exception instead of a value.
struct BackgroundTaskFailed {
    std::string what;
};

template <class R>
using BlockingResult = Result<R, BackgroundTaskFailed>;

template <class F>
using BlockingValue =
    std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, Unit, std::invoke_result_t<F&>>;

namespace detail {

template <class F>
BlockingResult<BlockingValue<F>> invoke_catching(F& f) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            f();
            return Unit{};
        } else {
            return f();
        }
    } catch (...) {
        // A forced unwind (pthread_exit) is rethrown from here: the thread is being ended.
        return err(BackgroundTaskFailed{current_exception_text()});
    }
}

struct InitiateBlocking {
    template <class Handler, class F>
    void operator()(Handler handler, F f) const {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        boost::asio::post(blocking_pool(), [handler = std::move(handler), f = std::move(f),
                                            work = std::move(work)]() mutable {
            auto result = invoke_catching(f);
            auto ex = work.get_executor();
            boost::asio::dispatch(
                ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            work.reset();
        });
    }
};

}  // namespace detail

// Runs `f` on the blocking-task pool; the calling coroutine resumes on its own executor.
template <class F>
boost::asio::awaitable<BlockingResult<BlockingValue<F>>> run_blocking(F f) {
    using R = BlockingResult<BlockingValue<F>>;
    detail::InitiateBlocking initiation;
    auto token = boost::asio::use_awaitable;
    auto op =
        boost::asio::async_initiate<decltype(token), void(R)>(initiation, token, std::move(f));
    R result = co_await std::move(op);
    co_return result;
}

}  // namespace kiv::rt
