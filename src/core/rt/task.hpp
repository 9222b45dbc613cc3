// Spawning tasks on the runtime, dropping (cancelling) them, and waiting for them from a thread
// outside the runtime.
//
// Usage:
//   kiv::rt::TaskHandle h = kiv::rt::spawn(do_work(arg), [](kiv::rt::TaskResult<int> r) {
//       if (r.has_value()) use(r.value());          // runs on the task's strand
//       else if (r.cancelled()) ...;                 // dropped before it finished
//       else std::rethrow_exception(r.exception());  // e.g. an InvariantViolation
//   });
//   h.drop();  // terminal cancellation: the co_await pending in the task completes with
//              // boost::asio::error::operation_aborted and the task unwinds (RAII cleans up)
//   int v = kiv::rt::block_on(do_work(arg));  // from a non-runtime thread only; rethrows
//   co_await kiv::rt::throw_if_dropped();      // inside a task, after an as_tuple wait
//
// Each task runs on a strand of its own (make_task_executor), so `co_await this_coro::executor`
// inside it yields that strand. Parameters of the spawned coroutine must be taken by value.
// Inside a task, a drop is seen by every cancellable co_await (timers, sockets, descriptors and
// the rt primitives); a run_blocking call in progress finishes first.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "rt/runtime.hpp"
#include "util/invariant.hpp"
#include "util/result.hpp"

namespace kiv::rt {

// The outcome of a spawned task: its value, or the exception that ended it.
template <class T>
class TaskResult {
  public:
    explicit TaskResult(T value) : value_(std::move(value)) {}
    explicit TaskResult(std::exception_ptr e) : error_(std::move(e)) {}

    bool has_value() const { return value_.has_value(); }
    T& value() & {
        if (!value_) invariant_violated("a task result that must exist is missing");
        return *value_;
    }
    const T& value() const& {
        if (!value_) invariant_violated("a task result that must exist is missing");
        return *value_;
    }
    T&& value() && { return std::move(value()); }
    const std::exception_ptr& exception() const { return error_; }
    // True when the task ended because it was dropped.
    bool cancelled() const {
        if (!error_) return false;
        try {
            std::rethrow_exception(error_);
        } catch (const boost::system::system_error& e) {
            return e.code() == boost::asio::error::operation_aborted;
        } catch (...) {
            return false;
        }
    }
    // The value, or the task's exception rethrown.
    T get() && {
        if (error_) std::rethrow_exception(error_);
        return std::move(*this).value();
    }

  private:
    std::optional<T> value_;
    std::exception_ptr error_;
};

namespace detail {

// Shared by a task's handle and its completion; `done` is touched only on the task's strand.
struct TaskControl {
    explicit TaskControl(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}
    boost::asio::any_io_executor executor;
    boost::asio::cancellation_signal signal;
    bool done = false;
};

}  // namespace detail

// A spawned task. Copies refer to the same task; letting go of the handle does not drop it.
class TaskHandle {
  public:
    explicit TaskHandle(std::shared_ptr<detail::TaskControl> control)
        : control_(std::move(control)) {}

    // Requests terminal cancellation. Safe from any thread, any number of times; does nothing
    // once the task has finished.
    void drop() const {
        auto control = control_;
        boost::asio::post(control->executor, [control] {
            if (!control->done) control->signal.emit(boost::asio::cancellation_type::terminal);
        });
    }

    // The task's strand.
    const boost::asio::any_io_executor& executor() const { return control_->executor; }

  private:
    std::shared_ptr<detail::TaskControl> control_;
};

// What a task of awaitable<T> yields: T, or Unit for void.
template <class T>
using TaskValue = std::conditional_t<std::is_void_v<T>, Unit, T>;

namespace detail {

template <class T>
boost::asio::awaitable<void> run_and_store(boost::asio::awaitable<T> work,
                                           std::shared_ptr<std::optional<TaskValue<T>>> out) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
        out->emplace(Unit{});
    } else {
        T value = co_await std::move(work);
        out->emplace(std::move(value));
    }
}

}  // namespace detail

// Starts `work` on a fresh strand of the runtime. `on_done(TaskResult<TaskValue<T>>)` is called
// exactly once, on the task's strand, when it ends (also when it was dropped).
template <class T, class OnDone>
TaskHandle spawn(boost::asio::awaitable<T> work, OnDone on_done) {
    using V = TaskValue<T>;
    auto control = std::make_shared<detail::TaskControl>(make_task_executor());
    auto out = std::make_shared<std::optional<V>>();
    auto body = detail::run_and_store<T>(std::move(work), out);
    auto finish = [control, out, on_done = std::move(on_done)](std::exception_ptr e) mutable {
        control->done = true;
        // The signal's slot holds the task's cancellation state, which the ending coroutine may
        // still touch: keep the signal alive until after this strand handler has returned.
        boost::asio::post(control->executor, [control] {});
        if (e) {
            on_done(TaskResult<V>(std::move(e)));
        } else if (out->has_value()) {
            on_done(TaskResult<V>(std::move(**out)));
        } else {
            invariant_violated("a task result that must exist is missing");
        }
    };
    boost::asio::co_spawn(
        control->executor, std::move(body),
        boost::asio::bind_cancellation_slot(control->signal.slot(), std::move(finish)));
    return TaskHandle(control);
}

// Starts `work` with nobody waiting for its end; an exception that ends it is dropped.
template <class T>
TaskHandle spawn_detached(boost::asio::awaitable<T> work) {
    return spawn(std::move(work), [](TaskResult<TaskValue<T>>) {});
}

// Inside a task: throws operation_aborted when the task has been dropped. For code that learns
// of a drop through an operation's error value (as_tuple) rather than an exception.
inline boost::asio::awaitable<void> throw_if_dropped() {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
}

// Runs `work` as a task and blocks the calling thread until it ends; returns its value or
// rethrows its exception. Must not be called on a runtime worker thread (it would deadlock).
template <class T>
TaskValue<T> block_on(boost::asio::awaitable<T> work) {
    if (on_worker_thread()) invariant_violated("block_on called on a runtime worker thread");
    using V = TaskValue<T>;
    auto promise = std::make_shared<std::promise<TaskResult<V>>>();
    auto future = promise->get_future();
    spawn(std::move(work), [promise](TaskResult<V> r) { promise->set_value(std::move(r)); });
    return future.get().get();
}

}  // namespace kiv::rt
