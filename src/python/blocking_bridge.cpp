#include "blocking_bridge.hpp"

#include <string>

#include "convert.hpp"
#include "once_cell.hpp"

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

}  // namespace

PyObject* worker_event_loop() {
    static OnceCell<WorkerLoop> cell;
    WorkerLoop* state = cell.get(create_worker_loop);
    if (!state->loop) invariant_violated(state->failure);
    return state->loop;
}

void wait_on_worker_loop(PyObject* loop, PyObject* future) {
    Ref helper = exec_source_module("py_worker_event_loop_helper", kHelperSource);
    Ref get_result = check(PyObject_GetAttrString(helper.get(), "get_result"));
    check(PyObject_CallFunctionObjArgs(get_result.get(), loop, future, nullptr));
}

}  // namespace kiv::py
