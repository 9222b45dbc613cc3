#include "blocking_bridge.hpp"

#include <atomic>
#include <mutex>
#include <string>

#include "convert.hpp"
#include "util/fork_handlers.hpp"

namespace kiv::py {
namespace {

// Starts the worker-loop thread and waits at most one second for its loop.
constexpr const char* kWorkerLoopSource = R"(import asyncio
import concurrent.futures
import threading

_handover = concurrent.futures.Future()


def _run_worker_loop():
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    _handover.set_result(loop)
    loop.run_forever()


threading.Thread(
    target=_run_worker_loop, name="kiv-worker-event-loop", daemon=True
).start()
loop = _handover.result(timeout=1)
)";

// Compiled and executed anew by every blocking call.
constexpr const char* kHelperSource = R"(import asyncio


def get_result(loop, awaitable):
    async def wait():
        return await awaitable

    return asyncio.run_coroutine_threadsafe(wait(), loop).result()
)";

// The module made by executing `source` under `name` (also its file name).
Ref exec_source_module(const char* name, const char* source) {
    Ref code = check(Py_CompileString(source, name, Py_file_input));
    return check(PyImport_ExecCodeModuleEx(name, code.get(), name));
}

// The same for a module made anew by every call: a fresh module object entered in sys.modules and
// the code executed in it, as exec() into a new module does. The import system's fix-up (a spec
// and a loader for a file that does not exist) is left out: it cost as much again as the rest.
Ref exec_fresh_module(const char* name, const char* source) {
    Ref code = check(Py_CompileString(source, name, Py_file_input));
    Ref module = check(PyModule_New(name));
    PyObject* dict = PyModule_GetDict(module.get());
    Ref file = check(PyUnicode_FromString(name));
    if (PyDict_SetItemString(dict, "__file__", file.get()) < 0 ||
        PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins()) < 0 ||
        PyDict_SetItemString(PyImport_GetModuleDict(), name, module.get()) < 0) {
        throw ErrorAlreadySet{};
    }
    Ref done = Ref::steal(PyEval_EvalCode(code.get(), dict, dict));
    if (!done) {
        // As the import system does: a module whose execution failed leaves the module table.
        Ref error = fetch_exception();
        if (PyDict_GetItemString(PyImport_GetModuleDict(), name) == module.get() &&
            PyDict_DelItemString(PyImport_GetModuleDict(), name) < 0) {
            PyErr_Clear();
        }
        restore_exception(std::move(error));
        throw ErrorAlreadySet{};
    }
    return module;
}

// The debug form of the current Python error (type, value, traceback), which it clears.
std::string take_error_debug() {
    Ref exception = fetch_exception();
    if (!exception) return "PyErr { <no error set> }";
    Ref traceback = Ref::steal(PyException_GetTraceback(exception.get()));
    PyObject* tb = traceback ? traceback.get() : Py_None;
    Ref text = Ref::steal(PyUnicode_FromFormat(
        "PyErr { type: %R, value: %R, traceback: %R }",
        reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get(), tb));
    if (!text) {
        PyErr_Clear();
        return "PyErr { <unprintable> }";
    }
    std::string out = str_to_utf8_lossy(text.get());
    PyErr_Clear();
    return out;
}

// The loop, or the failure that every call reports.
struct WorkerLoop {
    PyObject* loop = nullptr;
    std::string failure;
};

WorkerLoop* create_worker_loop() {
    auto* state = new WorkerLoop();
    Ref module = Ref::steal([] {
        try {
            return exec_source_module("py_worker_event_loop", kWorkerLoopSource).release();
        } catch (const ErrorAlreadySet&) {
            return static_cast<PyObject*>(nullptr);
        }
    }());
    if (!module) {
        state->failure = "failed to create worker event loop module: " + take_error_debug();
        return state;
    }
    state->loop = PyObject_GetAttrString(module.get(), "loop");
    if (!state->loop) {
        state->failure =
            "failed to get Python event loop variable from module: " + take_error_debug();
    }
    return state;
}

// The worker loop of this process. A fork's child has no worker-loop thread: it makes its own
// loop on first use (the parent's, which nothing runs there, is left alone). The creating thread
// runs Python code, so the forking thread (which holds the interpreter lock) must not wait for
// it: the child gets a fresh mutex instead.
std::atomic<WorkerLoop*> current_loop{nullptr};
std::mutex creation;

void forget_in_child() {
    new (&creation) std::mutex();
    current_loop.store(nullptr, std::memory_order_relaxed);
}

}  // namespace

PyObject* worker_event_loop() {
    WorkerLoop* state = current_loop.load(std::memory_order_acquire);
    if (!state) {
        {
            // The creating thread runs Python code and needs the lock.
            GilRelease unlocked;
            creation.lock();
        }
        std::lock_guard hold(creation, std::adopt_lock);
        state = current_loop.load(std::memory_order_relaxed);
        if (!state) {
            install_fork_handlers(ForkHandlerEntry::PyWorkerLoop,
                                  {nullptr, nullptr, forget_in_child});
            state = create_worker_loop();
            current_loop.store(state, std::memory_order_release);
        }
    }
    if (!state->loop) invariant_violated(state->failure);
    return state->loop;
}

void wait_on_worker_loop(PyObject* loop, PyObject* future) {
    Ref helper = exec_fresh_module("py_worker_event_loop_helper", kHelperSource);
    Ref get_result = check(PyObject_GetAttrString(helper.get(), "get_result"));
    PyObject* args[] = {loop, future};
    // The waiting thread releases the lock; a daemon thread still waiting when the interpreter
    // finalizes is ended there by a forced unwind.
    forced_unwind_aware([&] { check(PyObject_Vectorcall(get_result.get(), args, 2, nullptr)); });
}

}  // namespace kiv::py
