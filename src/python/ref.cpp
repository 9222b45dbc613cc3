#include "ref.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "util/fork_handlers.hpp"

namespace kiv::py {
namespace {

// References dropped by threads without the interpreter lock. The mutex is held only to move
// pointers, never while calling into Python or waiting for the lock. Runtime threads may still
// drop references while the process exits, after static destructors have run.
std::mutex pending_mutex;
std::vector<PyObject*>& pending = *new std::vector<PyObject*>();  // never destroyed: see above
std::atomic<bool> have_pending{false};

}  // namespace

void release_later(PyObject* p) noexcept {
    if (!p || detail::t_thread_exiting) return;
    if (holds_gil()) {
        Py_DECREF(p);
        return;
    }
    std::lock_guard lock(pending_mutex);
    pending.push_back(p);
    have_pending.store(true, std::memory_order_release);
}

void release_pending() {
    if (!have_pending.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> batch;
    {
        std::lock_guard lock(pending_mutex);
        batch.swap(pending);
        have_pending.store(false, std::memory_order_release);
    }
    // A release may run a finalizer that drops further references: those land in `pending`.
    for (PyObject* p : batch) Py_DECREF(p);
}

namespace {

// Its holders never wait for the interpreter lock, so the forking thread may wait for it.
void lock_pending_for_fork() { pending_mutex.lock(); }
void unlock_pending_after_fork() { pending_mutex.unlock(); }

}  // namespace

void register_pending_fork_handlers() {
    install_fork_handlers(
        ForkHandlerEntry::PyPendingReleases,
        {lock_pending_for_fork, unlock_pending_after_fork, unlock_pending_after_fork});
}

Ref fetch_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) return {};
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback) {
        PyException_SetTraceback(value, traceback);
        Py_DECREF(traceback);
    }
    Py_DECREF(type);
    return Ref::steal(value);
#endif
}

void restore_exception(Ref exception) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception.release());
#else
    if (!exception) {
        PyErr_Clear();
        return;
    }
    PyObject* value = exception.release();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

}  // namespace kiv::py
