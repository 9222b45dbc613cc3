// The forced unwind of a thread that the interpreter ends (pthread_exit while it waits for the
// lock during finalization), across C++ runtimes. Both glibc and FreeBSD's libthr unwind the
// thread with _Unwind_ForcedUnwind; what a handler sees of it depends on the C++ runtime:
// - libstdc++: an exception of type abi::__forced_unwind, which catch (...) catches too;
// - libc++abi: a foreign exception (no type names it), which catch (...) catches;
// - libcxxrt (FreeBSD's base system): a foreign exception for which no handler is entered; its
//   personality routine installs only landing pads that are pure cleanups while it passes.
// A handler that catches it must rethrow: ending the handler deletes the unwind, and both
// thread libraries abort the process then. Destructors run on every runtime.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <type_traits>

namespace kiv::py {

namespace detail {
// Set on a thread that the interpreter is ending with a forced unwind: it holds no lock, so its
// unwinding leaks references instead of releasing them.
inline thread_local bool t_thread_exiting = false;
}  // namespace detail

// Runs `f`; a forced unwind passing through marks the thread as exiting and goes on. Told by a
// destructor, which every runtime runs: `f` left without returning while no further C++
// exception is in flight (a forced unwind is not thrown by a C++ throw, so it is not counted).
template <class F>
decltype(auto) forced_unwind_aware(F&& f) {
    struct Mark {
        int exceptions_at_entry = std::uncaught_exceptions();
        bool returned = false;
        ~Mark() {
            if (!returned && std::uncaught_exceptions() == exceptions_at_entry) {
                detail::t_thread_exiting = true;
            }
        }
    } mark;
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        f();
        mark.returned = true;
    } else {
        decltype(auto) result = f();
        mark.returned = true;
        return result;
    }
}

// Runs `body`; any exception it throws is passed to `handler` (called from the catch block,
// std::current_exception() is that exception), except a forced unwind, which marks the thread
// as exiting and goes on.
template <class Body, class Handler>
std::invoke_result_t<Body> catch_all_but_forced_unwind(Body&& body, Handler&& handler) {
    try {
        return body();
    }
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind&) {
        detail::t_thread_exiting = true;
        throw;
    }
#endif
    catch (...) {
#if !defined(__GLIBCXX__)
        // libc++abi enters catch (...) for a foreign exception; the only one that reaches this
        // code is the forced unwind (libcxxrt never gets here with it).
        if (abi::__cxa_current_exception_type() == nullptr) {
            detail::t_thread_exiting = true;
            throw;
        }
#endif
        return handler();
    }
}

}  // namespace kiv::py
