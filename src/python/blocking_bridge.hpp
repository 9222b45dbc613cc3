// The blocking bridge: a token operation runs as a task on the runtime while the calling Python
// thread waits, with the interpreter lock released, for its future on the process-wide worker
// event loop (a daemon Python thread running an asyncio loop forever).
#pragma once

#include "ref.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "asyncio_bridge.hpp"
#include "gate.hpp"
#include "util/invariant.hpp"

namespace kiv::py {

// The worker event loop (borrowed), made by the first call; an invariant failure when it cannot
// be made, then and for every later call.
PyObject* worker_event_loop();

// Runs the helper module's get_result(loop, future) on the calling thread: returns when the
// future is done, or raises what get_result raises (the task's exception, KeyboardInterrupt).
void wait_on_worker_loop(PyObject* loop, PyObject* future);

// One per blocking call, shared by the call and its task.
template <class T>
struct WorkerResultSlot {
    std::mutex mutex;
    std::optional<T> value;

    // The value the finished task stored. The task holds the mutex only to store it, never
    // while it waits for the interpreter lock.
    T take() {
        std::optional<T> taken;
        {
            GilRelease unlocked;
            std::lock_guard hold(mutex);
            taken.swap(value);
        }
        if (!taken) invariant_violated("future must always produce either a result or an error");
        return std::move(*taken);
    }
};

namespace detail {

// Stores the body's value in the slot and completes the future with None.
template <class T>
boost::asio::awaitable<Result<Unit, PythonError>> worker_loop_task(
    boost::asio::awaitable<Result<T, PythonError>> body,
    std::shared_ptr<WorkerResultSlot<T>> slot) {
    Result<T, PythonError> outcome = co_await std::move(body);
    if (!outcome) co_return err(std::move(outcome).error());
    {
        std::lock_guard hold(slot->mutex);
        slot->value.emplace(std::move(*outcome));
    }
    co_return Unit{};
}

// A blocking call's work for the bridge: the work's value goes to the slot, and the future is
// completed with None (or with the work's error).
template <class T, class Work>
class SlotWork {
  public:
    SlotWork(Work work, std::shared_ptr<WorkerResultSlot<T>> slot)
        : work_(std::move(work)), slot_(std::move(slot)) {}

    std::optional<Result<Unit, PythonError>> try_now() {
        std::optional<Result<T, PythonError>> now = work_.try_now();
        if (!now) return std::nullopt;
        if (!*now) return Result<Unit, PythonError>(err(std::move(*now).error()));
        {
            std::lock_guard hold(slot_->mutex);
            slot_->value.emplace(std::move(**now));
        }
        return Result<Unit, PythonError>(Unit{});
    }

    boost::asio::awaitable<Result<Unit, PythonError>> body() && {
        return worker_loop_task<T>(std::move(work_).body(), std::move(slot_));
    }

  private:
    Work work_;
    std::shared_ptr<WorkerResultSlot<T>> slot_;
};

}  // namespace detail

// Called with the interpreter lock held. Returns the value of `work` (as for start_bridged_work:
// its outcome at once from try_now() on a worker, else its body() as a task); throws
// ErrorAlreadySet with the Python error of the wait (the work's exception, an interrupt: the
// work then runs on to its end and its value is dropped).
template <class T, class Work>
T run_blocking_work_on_worker_loop(Work work) {
    if (!gate_open()) raise_gate_closed();
    auto slot = std::make_shared<WorkerResultSlot<T>>();
    PyObject* loop = worker_event_loop();
    TaskLocals locals = locals_for_loop(Ref::borrow(loop));
    PreparedFuture prepared = prepare_future(locals);
    auto to_none = [](Unit) { return Ref::borrow(Py_None); };
    start_bridged_work<Unit>(prepared, detail::SlotWork<T, Work>(std::move(work), slot), to_none);
    wait_on_worker_loop(loop, prepared.awaitable.get());
    return slot->take();
}

// The same for a body that always runs as a task.
template <class T>
T run_blocking_on_worker_loop(boost::asio::awaitable<Result<T, PythonError>> body) {
    return run_blocking_work_on_worker_loop<T>(detail::TaskWork<T>(std::move(body)));
}

}  // namespace kiv::py
