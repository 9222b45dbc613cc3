#include "gate.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "boundary.hpp"
#include "net/http_client.hpp"
#include "once_cell.hpp"
#include "rt/runtime.hpp"
#include "util/fork_handlers.hpp"

namespace kiv::py {
namespace {

// Threads inside, plus kClosed once the hook has run.
constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;
std::atomic<std::uint64_t> gate{0};

bool enter_gate() {
    if (gate.fetch_add(1, std::memory_order_acq_rel) & kClosed) {
        gate.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }
    return true;
}

void leave_gate() {
    if (gate.fetch_sub(1, std::memory_order_acq_rel) - 1 == kClosed) gate.notify_all();
}

// The kept thread state of this runtime thread, and whether an entry holds the lock with it.
thread_local PyThreadState* t_state = nullptr;
thread_local bool t_holding = false;

// How long exit waits for the transfer thread and for the runtime's threads each. They stop
// within milliseconds unless one is in blocking work (a file, a child process).
constexpr std::chrono::milliseconds kStopBound{1000};

// atexit hook: closes the gate, waits without the lock for the threads inside, then stops the
// transfers and the runtime's threads.
PyObject* close_gate(PyObject*, PyObject*) {
    return guard([] {
        std::uint64_t seen = gate.fetch_or(kClosed, std::memory_order_acq_rel) | kClosed;
        {
            GilRelease unlocked;
            while (seen != kClosed) {
                gate.wait(seen, std::memory_order_acquire);
                seen = gate.load(std::memory_order_acquire);
            }
            shut_down_http_transfers(kStopBound);
            rt::shut_down(kStopBound);
        }
        return Ref::borrow(Py_None);
    });
}

PyMethodDef kCloseGateDef = {"_kiv_close_gate", close_gate, METH_NOARGS, nullptr};

}  // namespace

RuntimeEntry::RuntimeEntry() {
    entered_ = enter_gate();
    if (!entered_) return;
    counted_ = true;
    if (t_holding) return;  // an outer entry of this thread holds the lock
    forced_unwind_aware([] {
        if (t_state) {
            PyEval_RestoreThread(t_state);
        } else {
            // Its thread state is kept for the thread's life: never released.
            (void)PyGILState_Ensure();
            t_state = PyThreadState_Get();
        }
    });
    took_lock_ = true;
    t_holding = true;
    release_pending();
}

RuntimeEntry::~RuntimeEntry() noexcept(false) {
    if (!entered_) return;
    if (took_lock_) {
        t_holding = false;
        // Not held when CPython ends this thread in user code at exit: nothing to release.
        if (holds_gil()) PyEval_SaveThread();
    }
    if (counted_) leave_gate();
}

void RuntimeEntry::leave_count() {
    counted_ = false;
    leave_gate();
}

bool RuntimeEntry::rejoin_count() {
    counted_ = enter_gate();
    return counted_;
}

bool gate_open() { return !(gate.load(std::memory_order_acquire) & kClosed); }

void raise_gate_closed() {
    PyErr_SetString(PyExc_RuntimeError,
                    "cannot start a token call: the interpreter is shutting down");
    throw ErrorAlreadySet{};
}

// In a fork's child: the threads that were inside did not come along.
void reset_gate_in_child() {
    gate.store(gate.load(std::memory_order_relaxed) & kClosed, std::memory_order_relaxed);
}

void install_exit_gate() {
    static OnceCell<PyObject> registered;
    registered.get([] {
        Ref atexit = check(PyImport_ImportModule("atexit"));
        Ref hook = check(PyCFunction_NewEx(&kCloseGateDef, nullptr, nullptr));
        Ref done = check(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
        install_fork_handlers(ForkHandlerEntry::PyExitGate,
                              {nullptr, nullptr, reset_gate_in_child});
        register_pending_fork_handlers();
        return hook.release();
    });
}

}  // namespace kiv::py
