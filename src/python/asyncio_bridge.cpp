#include "asyncio_bridge.hpp"

#include <cstdio>
#include <string>

#include "boundary.hpp"
#include "once_cell.hpp"

namespace kiv::py {
namespace {

constexpr const char* kAbandonedPrefix = "task abandoned: ";

// completor(future, is_error, value), run on the future's loop: nothing once it was cancelled.
PyObject* complete_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guard([&]() -> Ref {
        if (nargs != 3) {
            PyErr_SetString(PyExc_TypeError, "completor takes 3 arguments");
            throw ErrorAlreadySet{};
        }
        Ref cancelled = check(PyObject_CallMethod(args[0], "cancelled", nullptr));
        if (PyObject_IsTrue(cancelled.get())) return Ref::borrow(Py_None);
        const char* method = PyObject_IsTrue(args[1]) ? "set_exception" : "set_result";
        return check(PyObject_CallMethod(args[0], method, "O", args[2]));
    });
}

PyMethodDef kCompleteFutureDef = {
    "_kiv_complete_future", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(complete_future)),
    METH_FASTCALL, nullptr};

constexpr const char* kLinkCapsule = "kiv.CancelLink";

// The done callback: drops the task when the future ended cancelled.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
    return guard([&]() -> Ref {
        Ref cancelled = check(PyObject_CallMethod(future, "cancelled", nullptr));
        if (PyObject_IsTrue(cancelled.get())) {
            auto* link = static_cast<std::shared_ptr<CancelLink>*>(
                PyCapsule_GetPointer(capsule, kLinkCapsule));
            if (!link) throw ErrorAlreadySet{};
            (*link)->cancel();
        }
        return Ref::borrow(Py_None);
    });
}

PyMethodDef kDoneCallbackDef = {"_kiv_cancel_task", on_future_done, METH_O, nullptr};

void destroy_link(PyObject* capsule) {
    delete static_cast<std::shared_ptr<CancelLink>*>(PyCapsule_GetPointer(capsule, kLinkCapsule));
}

PyObject* completor() {
    static OnceCell<PyObject> cell;
    return cell.get([] { return check(PyCFunction_New(&kCompleteFutureDef, nullptr)).release(); });
}

Ref copy_context() { return check(PyContext_CopyCurrent()); }

}  // namespace

TaskLocals running_loop_locals() {
    Ref asyncio = check(PyImport_ImportModule("asyncio"));
    Ref loop = check(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
    return TaskLocals{std::move(loop), copy_context()};
}

TaskLocals locals_for_loop(Ref loop) { return TaskLocals{std::move(loop), copy_context()}; }

FutureTarget::~FutureTarget() {
    release_later(future);
    release_later(context);
    release_later(loop);
}

void CancelLink::attach(rt::TaskHandle handle) {
    std::lock_guard hold(mutex_);
    if (cancelled_) {
        handle.drop();
        return;
    }
    handle_.emplace(std::move(handle));
}

void CancelLink::cancel() {
    std::lock_guard hold(mutex_);
    cancelled_ = true;
    if (handle_) handle_->drop();
}

bool CancelLink::cancelled() {
    std::lock_guard hold(mutex_);
    return cancelled_;
}

PreparedFuture prepare_future(const TaskLocals& locals) {
    Ref awaitable = check(PyObject_CallMethod(locals.loop.get(), "create_future", nullptr));
    auto link = std::make_shared<CancelLink>();
    auto* held = new std::shared_ptr<CancelLink>(link);
    Ref capsule = Ref::steal(PyCapsule_New(held, kLinkCapsule, destroy_link));
    if (!capsule) {
        delete held;
        throw ErrorAlreadySet{};
    }
    Ref callback = check(PyCFunction_New(&kDoneCallbackDef, capsule.get()));
    check(PyObject_CallMethod(awaitable.get(), "add_done_callback", "O", callback.get()));
    auto target = std::make_shared<FutureTarget>(
        Ref(locals.loop).release(), Ref(locals.context).release(), Ref(awaitable).release());
    return PreparedFuture{std::move(awaitable), std::move(target), std::move(link)};
}

void deliver(const FutureTarget& target, bool is_error, Ref value) noexcept {
    try {
        Ref method = check(PyObject_GetAttrString(target.loop, "call_soon_threadsafe"));
        Ref args = check(PyTuple_Pack(4, completor(), target.future, is_error ? Py_True : Py_False,
                                      value.get()));
        Ref kwargs = check(Py_BuildValue("{sO}", "context", target.context));
        check(PyObject_Call(method.get(), args.get(), kwargs.get()));
    } catch (...) {
        // The future's loop is gone (closed): nobody can receive the outcome. Reported without a
        // traceback: printing one runs Python code that may release the lock, and this thread
        // must not wait for it again while the interpreter exits.
        Ref error = fetch_exception();
        Ref text = error ? Ref::steal(PyObject_Str(error.get())) : Ref();
        const char* shown = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        const char* type_name = error ? Py_TYPE(error.get())->tp_name : "unknown error";
        std::fprintf(stderr, "kiv: the outcome of a task could not reach its event loop: %s: %s\n",
                     type_name, shown ? shown : "");
        PyErr_Clear();
    }
}

Ref abandoned_task_exception(const char* what) {
    const std::string message = std::string(kAbandonedPrefix) + what;
    Ref text = check(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    return check(PyObject_CallOneArg(internal_error_type(), text.get()));
}

Ref python_error_object(const PythonError& error) {
    error.raise();
    Ref exception = fetch_exception();
    if (!exception) throw ErrorAlreadySet{};
    return exception;
}

}  // namespace kiv::py
