// The RefreshFunction of the Python ExternallyManaged constructor: the crossing from a runtime
// thread back into the user's Python callable.
#include "ref.hpp"

#include <cinttypes>
#include <cstdio>

#include "classes.hpp"
#include "convert.hpp"
#include "exceptions.hpp"
#include "gate.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "util/invariant.hpp"

namespace kiv::py {
namespace {

// "<qualified type name>: <str()>" of the current exception, which it clears, and the exception
// itself, which becomes the __cause__ of the TokenError (its traceback shows the caller's code).
RefreshFailure take_failure() {
    Ref exception = fetch_exception();
    std::string text;
    if (Ref type_name = Ref::steal(PyType_GetQualName(Py_TYPE(exception.get())))) {
        text = str_to_utf8_lossy(type_name.get());
    } else {
        PyErr_Clear();
        text = Py_TYPE(exception.get())->tp_name;
    }
    text += ": ";
    if (Ref shown = Ref::steal(PyObject_Str(exception.get()))) {
        text += str_to_utf8_lossy(shown.get());
    } else {
        PyErr_Clear();
        text += "<exception str() failed>";
    }
    return RefreshFailure{std::move(text), keep_python_exception(std::move(exception))};
}

constexpr const char* kShuttingDown = "RuntimeError: the Python interpreter is shutting down";

class PythonRefreshCallable final : public RefreshCallable,
                                    public std::enable_shared_from_this<PythonRefreshCallable> {
  public:
    explicit PythonRefreshCallable(Ref callable) : callable_(callable.release()) {}
    // The last holder may be a runtime thread without the interpreter lock.
    ~PythonRefreshCallable() override { release_later(callable_); }

    // Runs no Python code: the task holds this function, and so the callable, until it ends.
    boost::asio::awaitable<RefreshResult> operator()(AuthServer auth_server) const override {
        return step(shared_from_this(), std::move(auth_server));
    }

  private:
    // The callable may take its time (a command, a network call): it runs on the blocking-task
    // pool, so that it holds none of the runtime's worker threads meanwhile.
    static boost::asio::awaitable<RefreshResult> step(
        std::shared_ptr<const PythonRefreshCallable> self, AuthServer auth_server) {
        auto call = [self, auth_server = std::move(auth_server)]() mutable {
            return self->call(std::move(auth_server));
        };
        rt::BlockingResult<RefreshResult> outcome = co_await rt::run_blocking(std::move(call));
        // Already reported on standard error where it was found.
        if (!outcome) throw InvariantViolation(outcome.error().what);
        co_return std::move(*outcome);
    }

    // Holds the interpreter lock for the whole call. Exit does not wait for the callable itself:
    // when the interpreter started to exit meanwhile, its outcome is dropped.
    RefreshResult call(AuthServer auth_server) const {
        RuntimeEntry entry;
        if (!entry.entered()) return err(RefreshFailure{kShuttingDown});
        Ref result;
        bool gate_still_open = true;
        try {
            if (!callable_) {
                PyErr_SetString(PyExc_RuntimeError, "the refresh function has been released");
                throw ErrorAlreadySet{};
            }
            Ref argument = to_python(std::move(auth_server));
            Ref callable = Ref::borrow(callable_);  // the collector may clear the member meanwhile
            rt::UserCodeScope user_code;
            gate_still_open = entry.run_user_code(
                [&] { result = check(PyObject_CallOneArg(callable.get(), argument.get())); });
        } catch (const ErrorAlreadySet&) {
            if (!entry.open_after_user_code()) {
                PyErr_Clear();
                return err(RefreshFailure{kShuttingDown});
            }
            return err(take_failure());
        }
        if (!gate_still_open) return err(RefreshFailure{kShuttingDown});
        if (PyUnicode_Check(result.get())) {
            Py_ssize_t size = 0;
            if (const char* data = PyUnicode_AsUTF8AndSize(result.get(), &size)) {
                return std::string(data, static_cast<std::size_t>(size));
            }
            PyErr_Clear();
        }
        char handle[40];
        std::snprintf(handle, sizeof handle, "Py(0x%" PRIxPTR ")",
                      reinterpret_cast<std::uintptr_t>(result.get()));
        result.reset();
        invariant_violated(
            std::string("ExternallyManaged refresh function returned an unexpected type. "
                        "Expected a string, got ") +
            handle);
    }

    // Cleared by the garbage collector (under the interpreter lock) when it breaks a cycle.
    mutable PyObject* callable_;

  public:
    PyObject** callable_slot() const { return &callable_; }
};

}  // namespace

RefreshFunction make_python_refresh_function(Ref callable) {
    return std::make_shared<const PythonRefreshCallable>(std::move(callable));
}

// A Python object holds the callable for the collector only through an unshared chain of
// holders: then it is the one reference the collector may count. A function shared with another
// holder (another object, a task in flight) counts as held from outside, which keeps it alive.
PyObject** sole_python_callable(const RefreshFunction& function) {
    if (!function || function.use_count() != 1) return nullptr;
    const auto* python = dynamic_cast<const PythonRefreshCallable*>(function.get());
    return python ? python->callable_slot() : nullptr;
}

PyObject** sole_python_callable(const OAuthSession& session) {
    const auto* managed = std::get_if<ExternallyManaged>(&session.payload);
    return managed ? sole_python_callable(managed->refresh_function) : nullptr;
}

PyObject** sole_python_callable(const std::optional<TokenDispatcher>& dispatcher) {
    if (!dispatcher) return nullptr;
    const OAuthSession* session = dispatcher->session_if_sole_holder();
    return session ? sole_python_callable(*session) : nullptr;
}

}  // namespace kiv::py
