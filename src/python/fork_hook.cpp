#include "fork_hook.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "boundary.hpp"
#include "once_cell.hpp"
#include "util/fork_handlers.hpp"

namespace kiv::py {
namespace {

constexpr const char* kInFlightAtFork =
    "the call was in flight in the parent process when it forked";

struct Tracked {
    std::weak_ptr<FutureTarget> target;
    std::weak_ptr<CancelLink> link;
};

// The mutex is held only to move entries, never while calling into Python or waiting for the
// interpreter lock. Never destroyed: a daemon thread may still make a future while the process
// exits.
std::mutex registry_mutex;
std::vector<Tracked>& tracked = *new std::vector<Tracked>();
// Entries of the futures made before the fork, for the child's hook: futures made in the child
// before the hook runs (by an earlier hook) stay out of it.
std::vector<Tracked>& inherited = *new std::vector<Tracked>();
// Expired entries are dropped when the registry reaches this size, which then becomes twice the
// live entries: amortised constant work per future.
constexpr std::size_t kFirstPrune = 64;
std::size_t prune_at = kFirstPrune;

// Its holders never wait for the interpreter lock, so the forking thread may wait for it.
void lock_registry_for_fork() { registry_mutex.lock(); }
void unlock_registry_in_parent() { registry_mutex.unlock(); }
void take_registry_in_child() {
    if (inherited.empty()) {
        inherited.swap(tracked);
    } else {
        // Left by a fork without the Python hook (fork() called from C): still pending here too.
        try {
            inherited.insert(inherited.end(), tracked.begin(), tracked.end());
        } catch (const std::bad_alloc&) {
            // Those futures stay pending, as before this registry.
        }
        tracked.clear();
    }
    prune_at = kFirstPrune;
    registry_mutex.unlock();
}

// The object while it lives, else nullptr.
template <class T>
std::shared_ptr<T> alive(const std::weak_ptr<T>& weak) noexcept {
    if (weak.expired()) return nullptr;
    try {
        return std::shared_ptr<T>(weak);
    } catch (const std::bad_weak_ptr&) {
        return nullptr;  // expired meanwhile
    }
}

Ref call_method(const char* name, PyObject* self) {
    Ref method_name = check(PyUnicode_InternFromString(name));
    return check(PyObject_CallMethodNoArgs(self, method_name.get()));
}

// failer(future), run on the future's loop: it may have been completed or cancelled meanwhile.
PyObject* fail_forked_future(PyObject*, PyObject* future) {
    return guard([&]() -> Ref {
        Ref done = call_method("done", future);
        if (done.get() == Py_True) return Ref::borrow(Py_None);
        Ref text = check(PyUnicode_FromString(kInFlightAtFork));
        Ref error = check(PyObject_CallOneArg(PyExc_RuntimeError, text.get()));
        Ref method_name = check(PyUnicode_InternFromString("set_exception"));
        check(PyObject_CallMethodOneArg(future, method_name.get(), error.get()));
        return Ref::borrow(Py_None);
    });
}

PyMethodDef kFailForkedFutureDef = {"_kiv_fail_forked_future", fail_forked_future, METH_O, nullptr};

// Schedules the failer of one future on its loop. A loop that refuses it (closed) would never
// run the future's callbacks anyway.
void schedule_failure(const FutureTarget& target, PyObject* failer, PyObject* kwnames) {
    Ref done = call_method("done", target.future);
    if (done.get() == Py_True) return;
    Ref method_name = check(PyUnicode_InternFromString("call_soon_threadsafe"));
    PyObject* args[] = {target.loop, failer, target.future, target.context};
    Ref scheduled = Ref::steal(PyObject_VectorcallMethod(
        method_name.get(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    if (!scheduled) PyErr_Clear();
}

// os.register_at_fork(after_in_child=...): runs in the child under the interpreter lock, before
// any other Python code of the child but the hooks registered earlier.
PyObject* fail_inherited_futures(PyObject*, PyObject*) {
    return guard([&]() -> Ref {
        std::vector<Tracked> taken;
        {
            std::lock_guard hold(registry_mutex);
            taken.swap(inherited);
        }
        Ref failer = check(PyCFunction_New(&kFailForkedFutureDef, nullptr));
        Ref kwnames = check(Py_BuildValue("(s)", "context"));
        for (Tracked& entry : taken) {
            std::shared_ptr<FutureTarget> target = alive(entry.target);
            if (!target) continue;
            // The task's handle belongs to the parent's runtime: a cancellation in the child
            // must not reach it.
            if (std::shared_ptr<CancelLink> link = alive(entry.link)) link->forget_task();
            schedule_failure(*target, failer.get(), kwnames.get());
        }
        return Ref::borrow(Py_None);
    });
}

PyMethodDef kFailInheritedFuturesDef = {"_kiv_fail_inherited_futures", fail_inherited_futures,
                                        METH_NOARGS, nullptr};

}  // namespace

void track_bridged_future(const PreparedFuture& prepared) {
    std::lock_guard hold(registry_mutex);
    if (tracked.size() >= prune_at) {
        std::erase_if(tracked, [](const Tracked& entry) { return entry.target.expired(); });
        prune_at = std::max(kFirstPrune, 2 * tracked.size());
    }
    tracked.push_back(Tracked{prepared.target, prepared.link});
}

void install_fork_hook() {
    static OnceCell<PyObject> registered;
    registered.get([] {
        Ref os = check(PyImport_ImportModule("os"));
        Ref hook = check(PyCFunction_New(&kFailInheritedFuturesDef, nullptr));
        Ref register_at_fork = check(PyObject_GetAttrString(os.get(), "register_at_fork"));
        Ref kwargs = check(Py_BuildValue("{s:O}", "after_in_child", hook.get()));
        Ref empty = check(PyTuple_New(0));
        check(PyObject_Call(register_at_fork.get(), empty.get(), kwargs.get()));
        install_fork_handlers(
            ForkHandlerEntry::PyFutureRegistry,
            {lock_registry_for_fork, unlock_registry_in_parent, take_registry_in_child});
        return hook.release();
    });
}

}  // namespace kiv::py
