// The binding layer's references, interpreter-lock guards and error plumbing.
//
// Ownership rules, written once for every file of the extension:
// - A raw PyObject* parameter is borrowed: the callee neither keeps nor releases it.
// - A Ref owns exactly one strong reference. Ref::steal takes over a new reference (the result of
//   most C API calls), Ref::borrow makes a new one from a borrowed pointer, release() hands the
//   reference to the caller (a slot's result). Every count change needs the interpreter lock,
//   which debug builds assert.
// - A C API call that fails has set a Python error. C++ code throws ErrorAlreadySet for it; each
//   slot catches it at its boundary (boundary.hpp) and returns NULL or -1 to the interpreter.
// - The interpreter lock is never held while waiting on a C++ lock: release it (GilRelease) first.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>
#include <utility>

#include "forced_unwind.hpp"

namespace kiv::py {

// Thrown when a Python error is already set and the C++ code must unwind to the slot boundary.
struct ErrorAlreadySet {};

// Whether this thread holds the interpreter lock at this moment: its thread state is the current
// one. PyGILState_Check() cannot tell: once finalization has deleted its key it answers true on
// every thread, and a daemon thread that CPython ends at exit (a forced unwind out of taking the
// lock back) runs its destructors without the lock while finalization goes on in another thread.
inline bool holds_gil() noexcept {
    PyThreadState* current = _PyThreadState_UncheckedGet();
    return current != nullptr && current == PyGILState_GetThisThreadState();
}

// Outside finalization, every reference change happens under the lock.
inline void assert_gil_held() { assert(holds_gil() || _Py_IsFinalizing()); }

class Ref {
  public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        assert_gil_held();
        Py_XINCREF(p);
        return Ref(p);
    }

    Ref(const Ref& other) noexcept : Ref(borrow(other.p_).release()) {}
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { reset(); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    // Without the lock (a thread being ended at exit) the reference is leaked: releasing it
    // could free an object while finalization walks the collector's lists.
    void reset() noexcept {
        if (p_) {
            PyObject* p = std::exchange(p_, nullptr);
            if (holds_gil()) {
                Py_DECREF(p);
            } else {
                assert(detail::t_thread_exiting || _Py_IsFinalizing());
            }
        }
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// A new reference from a C API call, or ErrorAlreadySet when the call failed.
inline Ref check(PyObject* result) {
    if (!result) throw ErrorAlreadySet{};
    return Ref::steal(result);
}

// The status of a C API call that returns -1 on failure.
inline int check_status(int status) {
    if (status < 0) throw ErrorAlreadySet{};
    return status;
}

// Releases a reference now when this thread holds the interpreter lock, else the next time the
// binding layer takes the lock (a runtime thread may drop the last holder of a Python callable).
void release_later(PyObject* p) noexcept;
// Releases the references left by release_later; needs the interpreter lock.
void release_pending();
// Keeps the list of references to release consistent across fork().
void register_pending_fork_handlers();

// Releases the interpreter lock for the scope; the thread must hold it on entry. Taking it back
// may end a Python thread during finalization (a forced unwind, let through).
class GilRelease {
  public:
    GilRelease() noexcept : state_(PyEval_SaveThread()) {}
    ~GilRelease() noexcept(false) {
        forced_unwind_aware([this] { PyEval_RestoreThread(state_); });
    }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

  private:
    PyThreadState* state_;
};

// Takes the current exception out of the error indicator (normalised), or an empty Ref.
Ref fetch_exception() noexcept;
// Puts an exception taken by fetch_exception back as the current error.
void restore_exception(Ref exception) noexcept;

// Saves the error indicator on entry and restores it on exit, so that cleanup code may call
// into Python while an error is on its way out.
class ErrorScope {
  public:
    ErrorScope() noexcept : saved_(fetch_exception()) {}
    ~ErrorScope() { restore_exception(std::move(saved_)); }
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;

  private:
    Ref saved_;
};

}  // namespace kiv::py
