#include "login_calls.hpp"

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

// loop.run_until_complete(awaitable); a new reference to its result.
Ref run_until_complete(PyObject* loop, PyObject* awaitable) {
    return check(PyObject_CallMethod(loop, "run_until_complete", "O", awaitable));
}

// Shuts the loop down: its asynchronous generators, its default executor (when the loop has
// that method), then closes it. The first step that raises stops it with that error set. A loop
// made while another one runs on this thread has never run and cannot run a shutdown step: it is
// only closed.
void shut_down(PyObject* loop, bool nested) {
    if (nested) {
        check(PyObject_CallMethod(loop, "close", nullptr));
        return;
    }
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

// Runs `body` to its end on a new event loop of the calling thread. When the loop stops early (an
// interrupt, a loop already running here) the task goes on unobserved; its outcome then finds the
// loop closed and the bridge reports that on standard error.
template <class T>
T run_on_new_event_loop(asio::awaitable<Result<T, PythonError>> body) {
    Ref asyncio = check(PyImport_ImportModule("asyncio"));
    Ref running = check(PyObject_CallMethod(asyncio.get(), "_get_running_loop", nullptr));
    const bool nested = running.get() != Py_None;
    Ref loop = check(PyObject_CallMethod(asyncio.get(), "new_event_loop", nullptr));
    auto slot = std::make_shared<WorkerResultSlot<T>>();

    PreparedFuture prepared;
    try {
        TaskLocals locals = locals_for_loop(loop);
        prepared = prepare_future(locals);
    } catch (const ErrorAlreadySet&) {
        Ref error = fetch_exception();
        shut_down(loop.get(), nested);
        restore_exception(std::move(error));
        throw;
    }
    auto task = detail::worker_loop_task<T>(std::move(body), slot);
    auto to_none = [](Unit) { return Ref::borrow(Py_None); };
    start_bridged_task<Unit>(prepared, std::move(task), to_none);

    Ref outcome = Ref::steal(
        PyObject_CallMethod(loop.get(), "run_until_complete", "O", prepared.awaitable.get()));
    Ref error = outcome ? Ref() : fetch_exception();
    shut_down(loop.get(), nested);  // its own error replaces the outcome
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
