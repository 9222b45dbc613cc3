// The asyncio bridge: a task on the runtime whose outcome completes an asyncio future.
//
// The future is made with loop.create_future() on the caller's thread; a done callback drops the
// task when Python cancels the future; the task's outcome is converted on a blocking-pool thread
// under the interpreter lock and handed to the future's loop with call_soon_threadsafe, where a
// small completor re-checks cancelled() before setting the result or the exception.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "exceptions.hpp"
#include "ref.hpp"
#include "rt/task.hpp"
#include "util/result.hpp"

namespace kiv::py {

// The event loop that completes a task's future, and the contextvars context it runs in.
struct TaskLocals {
    Ref loop;
    Ref context;
};

// asyncio.get_running_loop() of the calling thread (its RuntimeError when none runs) and a copy
// of the current context.
TaskLocals running_loop_locals();
// The given loop and a copy of the current context.
TaskLocals locals_for_loop(Ref loop);

// Python objects kept by C++ state whose last holder may be a thread without the interpreter
// lock: released through release_later.
struct FutureTarget {
    PyObject* loop;
    PyObject* context;
    PyObject* future;
    FutureTarget(PyObject* l, PyObject* c, PyObject* f) : loop(l), context(c), future(f) {}
    ~FutureTarget();
    FutureTarget(const FutureTarget&) = delete;
    FutureTarget& operator=(const FutureTarget&) = delete;
};

// Links the future's cancellation to the task, whichever of the two comes first.
class CancelLink {
  public:
    void attach(rt::TaskHandle handle);
    void cancel();
    bool cancelled();

  private:
    std::mutex mutex_;
    std::optional<rt::TaskHandle> handle_;
    bool cancelled_ = false;
};

struct PreparedFuture {
    Ref awaitable;
    std::shared_ptr<FutureTarget> target;
    std::shared_ptr<CancelLink> link;
};

// Creates the future on the locals' loop and attaches the done callback that drops the task.
PreparedFuture prepare_future(const TaskLocals& locals);

// Needs the interpreter lock: schedules the completion of the target's future with `value` (a
// result, or an exception when `is_error`). A loop that refuses it (closed) is reported on
// standard error.
void deliver(const FutureTarget& target, bool is_error, Ref value) noexcept;

// The exception object of the bridge for a task abandoned on a violated invariant.
Ref abandoned_task_exception(const char* what);
// The exception object of a PythonError.
Ref python_error_object(const PythonError& error);

namespace detail {

// Converts the outcome under the interpreter lock: the success value through `convert`, an
// error into its exception, an exception that ended the task into the bridge's exception.
template <class T, class Convert>
void complete_under_gil(const FutureTarget& target, rt::TaskResult<Result<T, PythonError>>& r,
                        Convert& convert) {
    GilAcquire gil;
    bool is_error = true;
    Ref value;
    try {
        if (const std::exception_ptr& e = r.exception()) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& failure) {
                value = abandoned_task_exception(failure.what());
            } catch (...) {
                value = abandoned_task_exception("unknown exception");
            }
        } else if (Result<T, PythonError>& outcome = r.value(); !outcome) {
            value = python_error_object(outcome.error());
        } else {
            value = convert(std::move(*outcome));
            is_error = false;
        }
    } catch (const ErrorAlreadySet&) {
        value = fetch_exception();
    } catch (const PythonError& error) {
        value = python_error_object(error);
    } catch (const std::exception& failure) {
        value = abandoned_task_exception(failure.what());
    }
    if (!value) {
        PyErr_Clear();
        return;  // nothing can be delivered; the future's awaiter is left to its own timeout
    }
    deliver(target, is_error, std::move(value));
}

}  // namespace detail

// Starts `body` on the runtime for a prepared future. `convert(T)` makes the result object under
// the interpreter lock (it may throw ErrorAlreadySet or PythonError). The bridge keeps no handle
// to the task except the one the cancellation link needs.
template <class T, class Convert>
void start_bridged_task(const PreparedFuture& prepared,
                        boost::asio::awaitable<Result<T, PythonError>> body, Convert convert) {
    std::shared_ptr<FutureTarget> target = prepared.target;
    std::shared_ptr<CancelLink> link = prepared.link;
    auto on_done = [target, link, convert = std::move(convert)](
                       rt::TaskResult<Result<T, PythonError>> r) mutable {
        // Python cancelled the future: nobody takes the outcome, and its loop may be closed.
        if (r.cancelled() || link->cancelled()) return;
        auto complete = [target, r = std::move(r), convert = std::move(convert)]() mutable {
            if (!interpreter_usable()) return;
            detail::complete_under_gil<T>(*target, r, convert);
        };
        boost::asio::post(rt::blocking_pool(), std::move(complete));
    };
    rt::TaskHandle handle = rt::spawn(std::move(body), std::move(on_done));
    prepared.link->attach(std::move(handle));
}

}  // namespace kiv::py
