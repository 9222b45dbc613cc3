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

}  // namespace detail

// Called with the interpreter lock held. Returns the body's value; throws ErrorAlreadySet with
// the Python error of the wait (the body's exception, an interrupt: the task then runs on to its
// end and its value is dropped).
template <class T>
T run_blocking_on_worker_loop(boost::asio::awaitable<Result<T, PythonError>> body) {
    if (!gate_open()) raise_gate_closed();
    auto slot = std::make_shared<WorkerResultSlot<T>>();
    PyObject* loop = worker_event_loop();
    TaskLocals locals = locals_for_loop(Ref::borrow(loop));
    PreparedFuture prepared = prepare_future(locals);
    auto task = detail::worker_loop_task<T>(std::move(body), slot);
    auto to_none = [](Unit) { return Ref::borrow(Py_None); };
    start_bridged_task<Unit>(prepared, std::move(task), to_none);
    wait_on_worker_loop(loop, prepared.awaitable.get());
    return slot->take();
}

}  // namespace kiv::py
