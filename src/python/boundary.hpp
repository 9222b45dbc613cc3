// The slot boundary: where C++ exceptions of the binding layer become the interpreter's errors.
#pragma once

#include "ref.hpp"

#include <type_traits>

namespace kiv::py {

// Sets the Python error for the exception being handled: nothing for ErrorAlreadySet, the
// exception for a PythonError, the internal error for a violated invariant, MemoryError, and
// SystemError for anything else. Call only from a catch block.
void set_error_from_current_exception();

// Runs slot code that returns a Ref (or PyObject* new reference); NULL when it threw. A forced
// unwind (the interpreter ending this thread while it waited for the lock at exit) goes on
// through: swallowing it would abort the process.
template <class F>
PyObject* guard(F&& body) {
    return catch_all_but_forced_unwind(
        [&]() -> PyObject* {
            release_pending();
            if constexpr (std::is_same_v<std::invoke_result_t<F>, Ref>) {
                return body().release();
            } else {
                return body();
            }
        },
        []() -> PyObject* {
            set_error_from_current_exception();
            return nullptr;
        });
}

// Runs slot code that returns nothing (setters, module execution); -1 when it threw.
template <class F>
int guard_status(F&& body) {
    return catch_all_but_forced_unwind(
        [&] {
            release_pending();
            body();
            return 0;
        },
        [] {
            set_error_from_current_exception();
            return -1;
        });
}

}  // namespace kiv::py
