// Test hooks (see hooks.cpp): a native SIGINT handler installed after ours that keeps the action
// it replaces and calls it from its own, as signal-chaining runtimes do.
#include "ref.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>

#include "boundary.hpp"
#include "test_hooks/hooks.hpp"

namespace {

std::atomic<long> g_calls{0};
struct sigaction g_replaced{};

extern "C" void chaining_handler(int signo, siginfo_t* info, void* context) {
    g_calls.fetch_add(1);
    if (g_replaced.sa_flags & SA_SIGINFO) {
        g_replaced.sa_sigaction(signo, info, context);
    } else if (g_replaced.sa_handler != SIG_DFL && g_replaced.sa_handler != SIG_IGN) {
        g_replaced.sa_handler(signo);
    }
}

}  // namespace

// Installs the chaining handler in front of the current SIGINT action.
KIV_TEST_HOOK PyObject* kiv_testing_install_chaining_sigint_handler() {
    struct sigaction action{};
    action.sa_sigaction = chaining_handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    // The replaced action is read first: a signal arriving in between finds it in place.
    if (sigaction(SIGINT, nullptr, &g_replaced) != 0 || sigaction(SIGINT, &action, nullptr) != 0) {
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    return Py_NewRef(Py_None);
}

// The number of SIGINTs the chaining handler has received.
KIV_TEST_HOOK PyObject* kiv_testing_chaining_sigint_handler_calls() {
    return kiv::py::guard([] { return kiv::py::check(PyLong_FromLong(g_calls.load())); });
}
