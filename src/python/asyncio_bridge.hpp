// The asyncio bridge: work on the runtime whose outcome completes an asyncio future; a task, unless
// the outcome is known at once on the worker that starts it.
//
// The future is made with loop.create_future() on the caller's thread; a done callback drops the
// task when Python cancels the future; the task's outcome is converted on a blocking-pool thread
// under the interpreter lock and handed to the future's loop with call_soon_threadsafe, where a
// small completor re-checks cancelled() before setting the result or the exception. Outcomes that
// are ready together are converted and handed over under one acquisition of the lock.
#pragma once

#include "ref.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "exceptions.hpp"
#include "rt/task.hpp"
#include "util/exception_text.hpp"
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
    // Read without the mutex: every call asks, and only cancel() sets it.
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
    // In a fork's child: the task ran on the parent's runtime, which is gone; a later cancel()
    // leaves its handle alone.
    void forget_task();

  private:
    std::mutex mutex_;
    std::optional<rt::TaskHandle> handle_;
    std::atomic<bool> cancelled_{false};  // set under the mutex, so that attach() sees it there
};

struct PreparedFuture {
    Ref awaitable;
    std::shared_ptr<FutureTarget> target;
    std::shared_ptr<CancelLink> link;
};

// Creates the future on the locals' loop and attaches the done callback that drops the task.
// Raises RuntimeError when the interpreter is already exiting.
PreparedFuture prepare_future(const TaskLocals& locals);

// The exception object of the bridge for a task abandoned on a violated invariant.
Ref abandoned_task_exception(const char* what);
// The exception object of a PythonError.
Ref python_error_object(const PythonError& error);

namespace detail {

// A task's outcome waiting for its conversion and hand-over.
class Completion {
  public:
    explicit Completion(std::shared_ptr<FutureTarget> target) : target_(std::move(target)) {}
    virtual ~Completion() = default;
    // Under the interpreter lock: the outcome as an object, and whether it is an exception. An
    // empty Ref (with the Python error set) when it cannot be converted.
    virtual Ref convert(bool& is_error) = 0;
    const FutureTarget& target() const { return *target_; }

  protected:
    const std::shared_ptr<FutureTarget>& target_handle() const { return target_; }

  private:
    std::shared_ptr<FutureTarget> target_;
};

// Queues a completion; a blocking-pool thread converts and hands over every completion queued by
// then under one acquisition of the interpreter lock. After the interpreter has begun to exit the
// completion is dropped without touching Python.
void enqueue_completion(std::unique_ptr<Completion> completion);

// Under the interpreter lock: the outcome as an object (see Completion::convert). The success value
// goes through `convert`, an error becomes its exception, and an exception that ended the task
// becomes the bridge's exception.
template <class T, class Convert>
Ref convert_task_result(rt::TaskResult<Result<T, PythonError>>& result, Convert& convert,
                        bool& is_error) {
    is_error = true;
    try {
        if (const std::exception_ptr& e = result.exception()) {
            return abandoned_task_exception(exception_text(e));
        }
        Result<T, PythonError>& outcome = result.value();
        if (!outcome) return python_error_object(outcome.error());
        Ref value = convert(std::move(*outcome));
        is_error = false;
        return value;
    } catch (const ErrorAlreadySet&) {
        return fetch_exception();
    } catch (const PythonError& error) {
        return python_error_object(error);
    } catch (const std::exception& failure) {
        return abandoned_task_exception(failure.what());
    }
}

// A task's outcome and its conversion.
template <class T, class Convert>
class TaskCompletion final : public Completion {
  public:
    TaskCompletion(std::shared_ptr<FutureTarget> target,
                   rt::TaskResult<Result<T, PythonError>> result, Convert convert)
        : Completion(std::move(target)), result_(std::move(result)), convert_(std::move(convert)) {}

    Ref convert(bool& is_error) override {
        return convert_task_result<T>(result_, convert_, is_error);
    }

  private:
    rt::TaskResult<Result<T, PythonError>> result_;
    Convert convert_;
};

}  // namespace detail

namespace detail {

// A task waiting to be started on the runtime.
class PendingStart {
  public:
    virtual ~PendingStart() = default;
    // Runs on a worker; `self` owns this object, which may take itself out of it.
    virtual void start(std::unique_ptr<PendingStart>& self) = 0;
};

// Queues a start; one handler on the runtime starts every task queued by then, so that a caller
// starting many tasks in a row wakes a worker thread once rather than once per task.
void enqueue_start(std::unique_ptr<PendingStart> pending);

// Starts a call's work on a worker: its outcome at once when `work.try_now()` has one, so that a
// call whose answer is already known needs no task (the start then becomes the completion itself);
// otherwise a task running `work.body()`.
template <class T, class Work, class Convert>
class BridgedStart final : public PendingStart, public Completion {
  public:
    BridgedStart(const PreparedFuture& prepared, Work work, Convert convert)
        : Completion(prepared.target),
          link_(prepared.link),
          work_(std::move(work)),
          convert_(std::move(convert)) {}

    void start(std::unique_ptr<PendingStart>& self) override {
        // Python cancelled the future before the work began: it is released unrun.
        if (link_->cancelled()) return;
        if (std::optional<Result<T, PythonError>> now = work_.try_now()) {
            result_.emplace(std::move(*now));
            (void)self.release();
            enqueue_completion(std::unique_ptr<Completion>(this));
            return;
        }
        std::shared_ptr<FutureTarget> target = target_handle();
        std::shared_ptr<CancelLink> link = link_;
        auto on_done = [target, link, convert = std::move(convert_)](
                           rt::TaskResult<Result<T, PythonError>> r) mutable {
            // Python cancelled the future: nobody takes the outcome, and its loop may be closed.
            if (r.cancelled() || link->cancelled()) return;
            using Done = TaskCompletion<T, Convert>;
            enqueue_completion(
                std::make_unique<Done>(std::move(target), std::move(r), std::move(convert)));
        };
        rt::TaskHandle handle = rt::spawn(std::move(work_).body(), std::move(on_done));
        link_->attach(std::move(handle));
    }

    Ref convert(bool& is_error) override {
        return convert_task_result<T>(*result_, convert_, is_error);
    }

  private:
    std::shared_ptr<CancelLink> link_;
    Work work_;
    Convert convert_;
    std::optional<rt::TaskResult<Result<T, PythonError>>> result_;  // set by try_now()
};

// Work that always runs as a task: a body made in advance.
template <class T>
class TaskWork {
  public:
    explicit TaskWork(boost::asio::awaitable<Result<T, PythonError>> body)
        : body_(std::move(body)) {}
    std::optional<Result<T, PythonError>> try_now() { return std::nullopt; }
    boost::asio::awaitable<Result<T, PythonError>> body() && { return std::move(body_); }

  private:
    boost::asio::awaitable<Result<T, PythonError>> body_;
};

}  // namespace detail

// Starts `work` on a worker for a prepared future. `work` has
// `std::optional<Result<T, PythonError>> try_now()`, which must neither suspend nor take the
// interpreter lock, and `awaitable<Result<T, PythonError>> body() &&`, made only when try_now()
// has no outcome. `convert` as for start_bridged_task.
template <class T, class Work, class Convert>
void start_bridged_work(const PreparedFuture& prepared, Work work, Convert convert) {
    using Start = detail::BridgedStart<T, Work, Convert>;
    detail::enqueue_start(std::make_unique<Start>(prepared, std::move(work), std::move(convert)));
}

// Starts `body` on the runtime for a prepared future. `convert(T)` makes the result object under
// the interpreter lock (it may throw ErrorAlreadySet or PythonError). The bridge keeps no handle
// to the task except the one the cancellation link needs.
template <class T, class Convert>
void start_bridged_task(const PreparedFuture& prepared,
                        boost::asio::awaitable<Result<T, PythonError>> body, Convert convert) {
    start_bridged_work<T>(prepared, detail::TaskWork<T>(std::move(body)), std::move(convert));
}

}  // namespace kiv::py
