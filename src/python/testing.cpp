// Entry points for the extension's own test suite, reached through ctypes: they let the tests
// drive conversions and states that no Python call reaches yet or ever (borrow conflicts).
// They are plain C symbols, not names of the module, and touch no state of their own.
#include "asyncio_bridge.hpp"
#include "auth/token_error.hpp"
#include "boundary.hpp"
#include "classes.hpp"
#include "config/builder_error.hpp"
#include "config/load_error.hpp"
#include "exceptions.hpp"
#include "rt/ctrl_c.hpp"
#include "type_support.hpp"
#include "util/invariant.hpp"

#define KIV_TESTING_EXPORT extern "C" __attribute__((visibility("default")))

namespace kiv::py {
namespace {

BorrowFlag& borrow_flag(PyObject* object) {
    if (PyObject_TypeCheck(object, auth_server_type_object())) {
        return as_box<MutableBox<AuthServer>>(object)->borrow;
    }
    if (BorrowFlag* flag = client_configuration_builder_borrow(object)) return *flag;
    raise_not_instance(object, "AuthServer");
}

}  // namespace
}  // namespace kiv::py

// Raises the error of the given kind with `text` as its payload: 0 a LoadError for a missing
// profile, 1 a builder error, 2 a violated invariant, 3 a TokenError of a failed refresh
// callable.
KIV_TESTING_EXPORT PyObject* kiv_testing_raise(int kind, const char* text) {
    using namespace kiv;
    return py::guard([&]() -> PyObject* {
        switch (kind) {
            case 0:
                throw py::load_error_to_python_exception(
                    LoadError(LoadError::ProfileNotFound{text}));
            case 1:
                throw py::builder_error_to_python_exception(ClientConfigurationBuilderError(
                    ClientConfigurationBuilderError::ValidationError{text}));
            case 2:
                invariant_violated(text);
            case 3:
                throw py::token_error_to_python_exception(
                    TokenError(TokenError::ExternallyManaged{text}));
        }
        Py_RETURN_NONE;
    });
}

// Calls fn() while holding a reader (write == 0) or the writer borrow of a mutable instance.
KIV_TESTING_EXPORT PyObject* kiv_testing_with_borrow(PyObject* object, int write, PyObject* fn) {
    using namespace kiv::py;
    return guard([&] {
        BorrowFlag& flag = borrow_flag(object);
        if (write) {
            WriteBorrow writing(flag);
            return check(PyObject_CallNoArgs(fn));
        }
        ReadBorrow reading(flag);
        return check(PyObject_CallNoArgs(fn));
    });
}

// A new AuthTokens object, as an interactive login returns it (refresh_token may be NULL).
KIV_TESTING_EXPORT PyObject* kiv_testing_auth_tokens(const char* access_token,
                                                     const char* refresh_token) {
    using namespace kiv;
    return py::guard([&] {
        AuthTokens tokens{SecretAccessToken(access_token), std::nullopt};
        if (refresh_token) tokens.refresh_token = RefreshToken{SecretRefreshToken(refresh_token)};
        return py::to_python(std::move(tokens));
    });
}

namespace kiv::py {
namespace {

boost::asio::awaitable<Result<Unit, PythonError>> nothing_to_do() { co_return Unit{}; }

}  // namespace
}  // namespace kiv::py

// An awaitable of the calling thread's running loop whose task succeeds but whose value cannot
// be converted, not even into an exception.
KIV_TESTING_EXPORT PyObject* kiv_testing_unconvertible_awaitable() {
    using namespace kiv;
    using namespace kiv::py;
    return guard([&] {
        TaskLocals locals = running_loop_locals();
        PreparedFuture prepared = prepare_future(locals);
        auto fail = [](Unit) -> Ref { throw ErrorAlreadySet{}; };
        start_bridged_task<Unit>(prepared, nothing_to_do(), fail);
        return std::move(prepared.awaitable);
    });
}

// The number of Ctrl-C watchers parked until the next SIGINT.
KIV_TESTING_EXPORT PyObject* kiv_testing_parked_ctrl_c_watchers() {
    return kiv::py::guard(
        [] { return kiv::py::check(PyLong_FromSize_t(kiv::rt::parked_ctrl_c_watchers())); });
}
