#include "ref.hpp"

#include "login_calls.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "asyncio_bridge.hpp"
#include "blocking_bridge.hpp"
#include "client/loader_with_login.hpp"
#include "config/load_error.hpp"
#include "login/interactive_login.hpp"
#include "rt/ctrl_c.hpp"

namespace kiv::py {
namespace {

namespace asio = boost::asio;

asio::awaitable<Result<ClientConfiguration, PythonError>> load_with_login_task(
    std::optional<std::string> profile_name) {
    rt::CancellationToken token = rt::spawn_ctrl_c_cancellation_token();
    auto load = load_client_configuration_with_login(std::move(profile_name), std::move(token));
    Result<ClientConfiguration, LoadError> loaded = co_await std::move(load);
    if (!loaded) co_return err(load_error_to_python_exception(std::move(loaded).error()));
    co_return std::move(*loaded);
}

asio::awaitable<Result<AuthTokens, PythonError>> auth_tokens_login_task(AuthServer auth_server) {
    rt::CancellationToken token = rt::spawn_ctrl_c_cancellation_token();
    const LoginFlow flow = login_flow_from_env();
    auto login =
        interactive_login(std::move(auth_server), kRedirectListenerPort, flow, std::move(token));
    Result<AuthTokens, LoginError> tokens = co_await std::move(login);
    if (!tokens) {
        auto error = std::make_shared<LoginError>(std::move(tokens).error());
        LoadError load_error(LoadError::Login{std::move(error)});
        co_return err(load_error_to_python_exception(std::move(load_error)));
    }
    co_return std::move(*tokens);
}

// How long an interrupted call waits for its dropped login to unwind. A dropped login ends at
// its next wait, at once, unless a browser launcher is running (a fifth of a second per command).
constexpr std::chrono::seconds kDroppedLoginWait{2};

// Set once the login task's coroutine frames are gone, and with them every socket they held.
class TaskEnd {
  public:
    void set() {
        {
            std::lock_guard hold(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }
    // With the interpreter lock, which it releases while it waits.
    void wait_for(std::chrono::milliseconds limit) {
        GilRelease unlocked;
        std::unique_lock hold(mutex_);
        changed_.wait_for(hold, limit, [this] { return ended_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
};

// Sets the TaskEnd when destroyed. As a parameter of the coroutine below it goes with that
// coroutine's frame: after the body's end, or with the body when the task was released unrun.
class SetEndOnDestroy {
  public:
    explicit SetEndOnDestroy(std::shared_ptr<TaskEnd> end) : end_(std::move(end)) {}
    SetEndOnDestroy(SetEndOnDestroy&&) noexcept = default;
    SetEndOnDestroy& operator=(SetEndOnDestroy&&) = delete;
    ~SetEndOnDestroy() {
        if (end_) end_->set();
    }

  private:
    std::shared_ptr<TaskEnd> end_;
};

template <class T>
asio::awaitable<Result<T, PythonError>> setting_end(asio::awaitable<Result<T, PythonError>> body,
                                                    [[maybe_unused]] SetEndOnDestroy end) {
    Result<T, PythonError> outcome = co_await std::move(body);
    co_return outcome;
}

// loop.run_until_complete(awaitable); a new reference to its result.
Ref run_until_complete(PyObject* loop, PyObject* awaitable) {
    return check(PyObject_CallMethod(loop, "run_until_complete", "O", awaitable));
}

// Shuts the loop down: its asynchronous generators, its default executor (when the loop has
// that method), then closes it. The first step that raises stops it with that error set.
void shut_down(PyObject* loop) {
    Ref asyncgens = check(PyObject_CallMethod(loop, "shutdown_asyncgens", nullptr));
    run_until_complete(loop, asyncgens.get());
    Ref executor = Ref::steal(PyObject_GetAttrString(loop, "shutdown_default_executor"));
    if (executor) {
        Ref coroutine = check(PyObject_CallNoArgs(executor.get()));
        run_until_complete(loop, coroutine.get());
    } else {
        PyErr_Clear();  // a failing lookup counts as absent
    }
    check(PyObject_CallMethod(loop, "close", nullptr));
}

// Runs `body` to its end on a new event loop of the calling thread. Inside a running loop it
// refuses, as asyncio would, before anything starts: no prompt, no request, no write-back. When
// the loop stops early (an interrupt) the task is dropped, and the call returns once it has
// unwound: its sockets, the redirect port among them, are closed by then.
template <class T>
T run_on_new_event_loop(asio::awaitable<Result<T, PythonError>> body) {
    Ref asyncio = check(PyImport_ImportModule("asyncio"));
    Ref running = check(PyObject_CallMethod(asyncio.get(), "_get_running_loop", nullptr));
    if (running.get() != Py_None) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Cannot run the event loop while another loop is running");
        throw ErrorAlreadySet{};
    }
    Ref loop = check(PyObject_CallMethod(asyncio.get(), "new_event_loop", nullptr));
    auto slot = std::make_shared<WorkerResultSlot<T>>();

    PreparedFuture prepared;
    try {
        TaskLocals locals = locals_for_loop(loop);
        prepared = prepare_future(locals);
    } catch (const ErrorAlreadySet&) {
        Ref error = fetch_exception();
        shut_down(loop.get());
        restore_exception(std::move(error));
        throw;
    }
    auto end = std::make_shared<TaskEnd>();
    auto watched = setting_end<T>(std::move(body), SetEndOnDestroy(end));
    auto task = detail::worker_loop_task<T>(std::move(watched), slot);
    auto to_none = [](Unit) { return Ref::borrow(Py_None); };
    start_bridged_task<Unit>(prepared, std::move(task), to_none);

    Ref outcome = Ref::steal(
        PyObject_CallMethod(loop.get(), "run_until_complete", "O", prepared.awaitable.get()));
    Ref error = outcome ? Ref() : fetch_exception();
    if (error) {
        prepared.link->cancel();
        end->wait_for(kDroppedLoginWait);
    }
    shut_down(loop.get());  // its own error replaces the outcome
    if (error) {
        restore_exception(std::move(error));
        throw ErrorAlreadySet{};
    }
    return slot->take();
}

}  // namespace

ClientConfiguration load_with_login_on_new_event_loop(std::optional<std::string> profile_name) {
    auto body = load_with_login_task(std::move(profile_name));
    return run_on_new_event_loop<ClientConfiguration>(std::move(body));
}

AuthTokens auth_tokens_login_on_new_event_loop(AuthServer auth_server) {
    auto body = auth_tokens_login_task(std::move(auth_server));
    return run_on_new_event_loop<AuthTokens>(std::move(body));
}

}  // namespace kiv::py
