#include "asyncio_bridge.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "boundary.hpp"
#include "fork_hook.hpp"
#include "gate.hpp"
#include "once_cell.hpp"
#include "type_support.hpp"
#include "util/fork_handlers.hpp"

namespace kiv::py {
namespace {

constexpr const char* kAbandonedPrefix = "task abandoned: ";

// Names and objects that every call uses, made once (interned names make method lookups hit the
// type's attribute cache).
struct Names {
    PyObject* cancelled;
    PyObject* set_result;
    PyObject* set_exception;
    PyObject* call_soon_threadsafe;
    PyObject* create_future;
    PyObject* add_done_callback;
    PyObject* context_kwnames;  // ("context",)
    PyObject* get_running_loop;
    PyObject* completor;
    PyObject* undeliverable;  // the exception for an outcome that cannot be converted
    PyTypeObject* cancel_callback_type;
    PyTypeObject* outcome_batch_type;
};

PyObject* intern(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (!name) throw ErrorAlreadySet{};
    return name;
}

PyObject* call_method(PyObject* name, PyObject* self) {
    return PyObject_VectorcallMethod(name, &self, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject* call_method(PyObject* name, PyObject* self, PyObject* arg) {
    PyObject* args[] = {self, arg};
    return PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

const Names& names();

// Sets the future's outcome unless it has been cancelled meanwhile.
void set_outcome(PyObject* future, bool is_error, PyObject* value);

// completor(future, is_error, value), run on the future's loop.
PyObject* complete_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guard([&]() -> Ref {
        if (nargs != 3) {
            PyErr_SetString(PyExc_TypeError, "completor takes 3 arguments");
            throw ErrorAlreadySet{};
        }
        set_outcome(args[0], args[1] == Py_True, args[2]);
        return Ref::borrow(Py_None);
    });
}

PyMethodDef kCompleteFutureDef = {
    "_kiv_complete_future", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(complete_future)),
    METH_FASTCALL, nullptr};

// The done callback of one future: drops the task when the future ended cancelled.
using CancelCallback = Box<std::shared_ptr<CancelLink>>;

PyObject* cancel_callback_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> Ref {
        PyObject* future = nullptr;
        if (kwargs || !PyArg_UnpackTuple(args, "_kiv_cancel_task", 1, 1, &future)) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "takes one argument");
            throw ErrorAlreadySet{};
        }
        Ref cancelled = check(call_method(names().cancelled, future));
        if (cancelled.get() == Py_True) as_box<CancelCallback>(self)->value->cancel();
        return Ref::borrow(Py_None);
    });
}

// Outcomes for futures of one loop, handed over with one call_soon_threadsafe; each is set in
// its own call's context.
struct Outcome {
    Ref awaitable;
    Ref context;
    bool is_error;
    Ref value;
};
using OutcomeBatch = Box<std::vector<Outcome>>;

PyObject* complete_batch(PyObject* self, PyObject*, PyObject*) {
    return guard([&]() -> Ref {
        std::vector<Outcome> outcomes;
        outcomes.swap(as_box<OutcomeBatch>(self)->value);
        for (Outcome& outcome : outcomes) {
            if (PyContext_Enter(outcome.context.get()) < 0) {
                PyErr_WriteUnraisable(outcome.awaitable.get());
                continue;
            }
            try {
                set_outcome(outcome.awaitable.get(), outcome.is_error, outcome.value.get());
            } catch (const ErrorAlreadySet&) {
                PyErr_WriteUnraisable(outcome.awaitable.get());
            }
            if (PyContext_Exit(outcome.context.get()) < 0) PyErr_WriteUnraisable(nullptr);
        }
        return Ref::borrow(Py_None);
    });
}

PyTypeObject* make_outcome_batch_type() {
    static PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void*>(complete_batch)},
        {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<OutcomeBatch>)},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "kiv_api_client_common._kiv_api_client_common._CompleteFutures", sizeof(OutcomeBatch), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};
    return reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)).release());
}

PyTypeObject* make_cancel_callback_type() {
    static PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void*>(cancel_callback_call)},
        {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CancelCallback>)},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "kiv_api_client_common._kiv_api_client_common._CancelTask", sizeof(CancelCallback), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};
    return reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)).release());
}

void lock_queue_for_fork();
void unlock_queue_in_parent();
void reset_queue_in_child();

Names* make_names() {
    auto* n = new Names();
    n->cancelled = intern("cancelled");
    n->set_result = intern("set_result");
    n->set_exception = intern("set_exception");
    n->call_soon_threadsafe = intern("call_soon_threadsafe");
    n->create_future = intern("create_future");
    n->add_done_callback = intern("add_done_callback");
    n->context_kwnames = check(Py_BuildValue("(s)", "context")).release();
    Ref asyncio = check(PyImport_ImportModule("asyncio"));
    n->get_running_loop =
        check(PyObject_GetAttrString(asyncio.get(), "get_running_loop")).release();
    n->completor = check(PyCFunction_New(&kCompleteFutureDef, nullptr)).release();
    n->undeliverable =
        abandoned_task_exception("the outcome of the task could not be converted").release();
    n->cancel_callback_type = make_cancel_callback_type();
    n->outcome_batch_type = make_outcome_batch_type();
    install_fork_handlers(ForkHandlerEntry::PyAsyncioQueue,
                          {lock_queue_for_fork, unlock_queue_in_parent, reset_queue_in_child});
    return n;
}

const Names& names() {
    static OnceCell<Names> cell;
    return *cell.get(make_names);
}

void set_outcome(PyObject* future, bool is_error, PyObject* value) {
    const Names& n = names();
    Ref cancelled = check(call_method(n.cancelled, future));
    if (cancelled.get() == Py_True) return;
    Ref done = check(call_method(is_error ? n.set_exception : n.set_result, future, value));
}

// A loop that refuses a hand-over is reported on standard error without a traceback: printing
// one runs Python code. A closed loop is not reported: nobody can await the outcome any more.
void report_undeliverable(PyObject* loop = nullptr) {
    Ref error = fetch_exception();
    if (loop) {
        Ref closed = Ref::steal(PyObject_CallMethod(loop, "is_closed", nullptr));
        PyErr_Clear();
        if (closed.get() == Py_True) return;
    }
    Ref text = error ? Ref::steal(PyObject_Str(error.get())) : Ref();
    const char* shown = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    const char* type_name = error ? Py_TYPE(error.get())->tp_name : "unknown error";
    std::fprintf(stderr, "kiv: the outcome of a task could not reach its event loop: %s: %s\n",
                 type_name, shown ? shown : "");
    PyErr_Clear();
}

// Under the interpreter lock: schedules the completor of one outcome on its loop.
void deliver(const Names& n, PyObject* loop, Outcome& outcome) {
    PyObject* args[] = {loop,
                        n.completor,
                        outcome.awaitable.get(),
                        outcome.is_error ? Py_True : Py_False,
                        outcome.value.get(),
                        outcome.context.get()};
    Ref done =
        Ref::steal(PyObject_VectorcallMethod(n.call_soon_threadsafe, args, 5, n.context_kwnames));
    if (!done) report_undeliverable(loop);
}

// Under the interpreter lock: schedules several outcomes on their loop at once.
void deliver(const Names& n, PyObject* loop, std::vector<Outcome>& outcomes) {
    if (outcomes.size() == 1) {
        deliver(n, loop, outcomes.front());
        return;
    }
    Ref batch;
    try {
        batch = new_box<OutcomeBatch>(n.outcome_batch_type, std::move(outcomes));
    } catch (const ErrorAlreadySet&) {
        report_undeliverable();
        return;
    }
    PyObject* args[] = {loop, batch.get()};
    Ref done = Ref::steal(PyObject_VectorcallMethod(n.call_soon_threadsafe, args, 2, nullptr));
    if (!done) report_undeliverable(loop);
}

Outcome convert(const Names& n, detail::Completion& completion) {
    bool is_error = true;
    Ref value = completion.convert(is_error);
    if (!value) {
        // Not even the exception could be made: the future still completes, with the error
        // made in advance.
        PyErr_Clear();
        is_error = true;
        value = Ref::borrow(n.undeliverable);
        PyException_SetTraceback(value.get(), Py_None);
    }
    const FutureTarget& target = completion.target();
    return Outcome{Ref::borrow(target.future), Ref::borrow(target.context), is_error,
                   std::move(value)};
}

// Under the interpreter lock: converts the outcomes and hands them over, those of one loop
// together.
void complete(const Names& n, std::vector<std::unique_ptr<detail::Completion>>& batch) {
    if (batch.size() == 1) {
        Outcome outcome = convert(n, *batch.front());
        deliver(n, batch.front()->target().loop, outcome);
        return;
    }
    std::vector<std::pair<PyObject*, std::vector<Outcome>>> by_loop;
    for (auto& completion : batch) {
        PyObject* loop = completion->target().loop;
        auto group = std::find_if(by_loop.begin(), by_loop.end(),
                                  [loop](const auto& g) { return g.first == loop; });
        if (group == by_loop.end()) group = by_loop.insert(by_loop.end(), {loop, {}});
        group->second.push_back(convert(n, *completion));
    }
    for (auto& [loop, outcomes] : by_loop) deliver(n, loop, outcomes);
}

// Room for the one handler of its kind that is queued at a time (the drainer, the starter), so
// that posting it allocates nothing: from a thread outside the runtime asio's own allocation is
// an aligned one, and a handler posted by one thread and run by another never finds its block in
// the recycling cache. A second handler while the first still holds the room (after a fork, the
// parent's, never run) and a larger one take the heap.
class HandlerRoom {
  public:
    void* allocate(std::size_t size, std::size_t align) {
        if (size <= sizeof(bytes_) && align <= alignof(std::max_align_t) &&
            !taken_.exchange(true, std::memory_order_acquire)) {
            return bytes_;
        }
        return ::operator new(size, std::align_val_t(align));
    }
    void deallocate(void* p, std::size_t align) noexcept {
        if (p == bytes_) {
            taken_.store(false, std::memory_order_release);
            return;
        }
        ::operator delete(p, std::align_val_t(align));
    }

  private:
    alignas(std::max_align_t) unsigned char bytes_[128];
    std::atomic<bool> taken_{false};
};

template <class T>
struct RoomAllocator {
    using value_type = T;
    HandlerRoom* room;
    explicit RoomAllocator(HandlerRoom* r) noexcept : room(r) {}
    template <class U>
    RoomAllocator(const RoomAllocator<U>& other) noexcept : room(other.room) {}
    T* allocate(std::size_t n) {
        return static_cast<T*>(room->allocate(n * sizeof(T), alignof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { room->deallocate(p, alignof(T)); }
    template <class U>
    bool operator==(const RoomAllocator<U>& other) const noexcept {
        return room == other.room;
    }
};

HandlerRoom drainer_room;
HandlerRoom starter_room;

// Completions waiting for the blocking pool. The mutex is held only to move pointers. Never
// destroyed: runtime threads may still queue while the process exits.
std::mutex queue_mutex;
std::vector<std::unique_ptr<detail::Completion>>& queue =
    *new std::vector<std::unique_ptr<detail::Completion>>();
bool drainer_posted = false;

// Takes what is queued into `batch`, an empty vector whose storage the queue keeps, so that
// queueing allocates only while the queue grows.
void take_queued(std::vector<std::unique_ptr<detail::Completion>>& batch) {
    std::lock_guard hold(queue_mutex);
    batch.swap(queue);
    if (batch.empty()) drainer_posted = false;
}

// On a blocking-pool thread: hands over everything queued, under one acquisition of the lock.
void drain_completions() {
    // Empty between drains; its storage goes back and forth with the queue's.
    thread_local std::vector<std::unique_ptr<detail::Completion>> batch;
    std::optional<RuntimeEntry> entry;
    for (;;) {
        batch.clear();  // what an exception left there is not handed over twice
        take_queued(batch);
        if (batch.empty()) return;
        if (!entry) entry.emplace();
        if (!entry->entered()) {
            // The interpreter is exiting: the outcomes are dropped, their references leaked.
            batch.clear();
            continue;
        }
        try {
            complete(names(), batch);
        } catch (const ErrorAlreadySet&) {
            report_undeliverable();
        } catch (const std::exception& failure) {
            // Out of memory: the outcomes not yet handed over are lost with the batch.
            std::fprintf(stderr, "kiv: outcomes of tasks could not be handed over: %s\n",
                         failure.what());
        }
        // Under the interpreter lock: the completions release their Python objects at once.
        batch.clear();
    }
}

// Tasks waiting to be started, under the same rules.
std::mutex start_mutex;
std::vector<std::unique_ptr<detail::PendingStart>>& starts =
    *new std::vector<std::unique_ptr<detail::PendingStart>>();
bool starter_posted = false;

// On a worker thread: starts everything queued.
void start_queued() {
    // Empty between runs; its storage goes back and forth with the queue's, as for completions.
    thread_local std::vector<std::unique_ptr<detail::PendingStart>> batch;
    for (;;) {
        batch.clear();  // what an exception left there is not started twice
        {
            std::lock_guard hold(start_mutex);
            batch.swap(starts);
            if (batch.empty()) {
                starter_posted = false;
                return;
            }
        }
        for (auto& pending : batch) {
            try {
                pending->start(pending);
            } catch (const std::exception& failure) {
                std::fprintf(stderr, "kiv: a task could not be started: %s\n", failure.what());
            }
        }
        batch.clear();
    }
}

// In a fork's child the parent's tasks, its drainer and its starter did not come along: what
// they queued is leaked, and the module's fork hook fails those futures (fork_hook.hpp). The
// queues' holders never wait for the interpreter lock, so the forking thread may wait for them.
void lock_queue_for_fork() {
    start_mutex.lock();
    queue_mutex.lock();
}
void unlock_queue_in_parent() {
    queue_mutex.unlock();
    start_mutex.unlock();
}
void reset_queue_in_child() {
    for (auto& completion : queue) (void)completion.release();
    queue.clear();
    drainer_posted = false;
    for (auto& pending : starts) (void)pending.release();
    starts.clear();
    starter_posted = false;
    queue_mutex.unlock();
    start_mutex.unlock();
}

}  // namespace

namespace detail {

void enqueue_completion(std::unique_ptr<Completion> completion) {
    {
        std::lock_guard hold(queue_mutex);
        queue.push_back(std::move(completion));
        if (drainer_posted) return;
        drainer_posted = true;
    }
    boost::asio::post(
        rt::blocking_pool(),
        boost::asio::bind_allocator(RoomAllocator<void>(&drainer_room), drain_completions));
}

void enqueue_start(std::unique_ptr<PendingStart> pending) {
    {
        std::lock_guard hold(start_mutex);
        starts.push_back(std::move(pending));
        if (starter_posted) return;
        starter_posted = true;
    }
    boost::asio::post(
        rt::io(), boost::asio::bind_allocator(RoomAllocator<void>(&starter_room), start_queued));
}

}  // namespace detail

TaskLocals running_loop_locals() {
    Ref loop = check(PyObject_CallNoArgs(names().get_running_loop));
    return TaskLocals{std::move(loop), check(PyContext_CopyCurrent())};
}

TaskLocals locals_for_loop(Ref loop) {
    return TaskLocals{std::move(loop), check(PyContext_CopyCurrent())};
}

FutureTarget::~FutureTarget() {
    release_later(future);
    release_later(context);
    release_later(loop);
}

void CancelLink::attach(rt::TaskHandle handle) {
    std::lock_guard hold(mutex_);
    if (cancelled_.load(std::memory_order_relaxed)) {
        handle.drop();
        return;
    }
    handle_.emplace(std::move(handle));
}

void CancelLink::cancel() {
    std::lock_guard hold(mutex_);
    cancelled_.store(true, std::memory_order_release);
    if (handle_) handle_->drop();
}

void CancelLink::forget_task() {
    // The child has only the forking thread: a holder of the mutex at the fork did not come along.
    new (&mutex_) std::mutex();
    cancelled_.store(true, std::memory_order_release);
    // Leaked: letting go of the last handle would free parts of the parent's runtime.
    if (handle_) (void)new rt::TaskHandle(std::move(*handle_));
    handle_.reset();
}

PreparedFuture prepare_future(const TaskLocals& locals) {
    if (!gate_open()) raise_gate_closed();
    const Names& n = names();
    Ref awaitable = check(call_method(n.create_future, locals.loop.get()));
    auto link = std::make_shared<CancelLink>();
    Ref callback = new_box<CancelCallback>(n.cancel_callback_type, link);
    check(call_method(n.add_done_callback, awaitable.get(), callback.get()));
    auto target = std::make_shared<FutureTarget>(
        Ref(locals.loop).release(), Ref(locals.context).release(), Ref(awaitable).release());
    PreparedFuture prepared{std::move(awaitable), std::move(target), std::move(link)};
    track_bridged_future(prepared);
    return prepared;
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
