// Test hooks: C entry points for the extension's own test suite, reached through ctypes
// (tests/python/hooks.py). They drive conversions and states that no Python call reaches yet or
// ever (borrow conflicts). They are built only with -DKIV_TEST_HOOKS=ON, so a shipped extension
// has none; they are plain C symbols, not names of the module, and touch no state of their own.
#include "test_hooks/hooks.hpp"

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

namespace kiv::py {
namespace {

BorrowFlag& borrow_flag(PyObject* object) {
    if (PyObject_TypeCheck(object, auth_server_type_object())) {
        return as_box<MutableBox<AuthServer>>(object)->borrow;
    }
    if (BorrowFlag* flag = client_configuration_builder_borrow(object)) return *flag;
    raise_not_instance(object, "AuthServer");
}

boost::asio::awaitable<Result<Unit, PythonError>> nothing_to_do() { co_return Unit{}; }

}  // namespace
}  // namespace kiv::py

// Raises the LoadError of a profile missing from the settings file.
KIV_TEST_HOOK PyObject* kiv_testing_raise_profile_not_found(const char* profile) {
    using namespace kiv;
    return py::guard([&]() -> PyObject* {
        throw py::load_error_to_python_exception(LoadError(LoadError::ProfileNotFound{profile}));
    });
}

// Raises the builder's validation error with `message`.
KIV_TEST_HOOK PyObject* kiv_testing_raise_builder_validation_error(const char* message) {
    using namespace kiv;
    return py::guard([&]() -> PyObject* {
        throw py::builder_error_to_python_exception(ClientConfigurationBuilderError(
            ClientConfigurationBuilderError::ValidationError{message}));
    });
}

// Raises the TokenError of a failed externally managed refresh callable with `message`.
KIV_TEST_HOOK PyObject* kiv_testing_raise_externally_managed_token_error(const char* message) {
    using namespace kiv;
    return py::guard([&]() -> PyObject* {
        throw py::token_error_to_python_exception(
            TokenError(TokenError::ExternallyManaged{message}));
    });
}

// Violates an invariant with `message`, as a bug in the extension would.
KIV_TEST_HOOK PyObject* kiv_testing_violate_invariant(const char* message) {
    return kiv::py::guard([&]() -> PyObject* { kiv::invariant_violated(message); });
}

// Calls fn() while holding a reader borrow of a mutable instance (AuthServer or builder).
KIV_TEST_HOOK PyObject* kiv_testing_call_while_read_borrowed(PyObject* object, PyObject* fn) {
    using namespace kiv::py;
    return guard([&] {
        ReadBorrow reading(borrow_flag(object));
        return check(PyObject_CallNoArgs(fn));
    });
}

// Calls fn() while holding the writer borrow of a mutable instance (AuthServer or builder).
KIV_TEST_HOOK PyObject* kiv_testing_call_while_write_borrowed(PyObject* object, PyObject* fn) {
    using namespace kiv::py;
    return guard([&] {
        WriteBorrow writing(borrow_flag(object));
        return check(PyObject_CallNoArgs(fn));
    });
}

// A new AuthTokens object, as an interactive login returns it (refresh_token may be NULL).
KIV_TEST_HOOK PyObject* kiv_testing_new_auth_tokens(const char* access_token,
                                                    const char* refresh_token) {
    using namespace kiv;
    return py::guard([&] {
        AuthTokens tokens{SecretAccessToken(access_token), std::nullopt};
        if (refresh_token) tokens.refresh_token = RefreshToken{SecretRefreshToken(refresh_token)};
        return py::to_python(std::move(tokens));
    });
}

// An awaitable of the calling thread's running loop whose task succeeds but whose value cannot
// be converted, not even into an exception.
KIV_TEST_HOOK PyObject* kiv_testing_unconvertible_awaitable() {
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
KIV_TEST_HOOK PyObject* kiv_testing_parked_ctrl_c_watchers() {
    return kiv::py::guard(
        [] { return kiv::py::check(PyLong_FromSize_t(kiv::rt::parked_ctrl_c_watchers())); });
}
