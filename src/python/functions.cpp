/*
 * Implements the six functions of the configuration submodule, each taking exactly one argument by
 * position or keyword. Each function parses that argument with a format string naming the
 * function. It then converts the argument under convert_argument, so a conversion error carries a
 * note naming the argument, and passes the result to the matching blocking or awaitable call.
 * guard turns anything thrown into a null return with the Python error set. Each _async twin
 * differs from its blocking function only in the call it hands the argument to and the name in its
 * format.
 */
#include "functions.hpp"

#include "boundary.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "token_calls.hpp"

namespace kiv::py {
namespace {

// The one argument of a module function, by position or keyword.
PyObject* single_argument(PyObject* args, PyObject* kwargs, const char* name, const char* format) {
    // PyArg_ParseTupleAndKeywords requires the keyword list to end with nullptr.
    const char* keywords[] = {name, nullptr};
    PyObject* value = nullptr;
    // With "O:name", exactly one object is accepted, and the text after the colon names the
    // function in argument errors. The returned object is borrowed from args or kwargs.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &value)) {
        throw ErrorAlreadySet{};
    }
    return value;
}

OAuthSession session_argument(PyObject* args, PyObject* kwargs, const char* format) {
    PyObject* session = single_argument(args, kwargs, "session", format);
    // The session is converted to an OAuthSession value, so nothing of the Python object is needed
    // after this returns.
    return convert_argument("session", [&] { return oauth_session_from_python(session); });
}

// `tokens`: None, or the shared handles of a TokenDispatcher object.
std::optional<TokenDispatcher> tokens_argument(PyObject* args, PyObject* kwargs,
                                               const char* format) {
    PyObject* tokens = single_argument(args, kwargs, "tokens", format);
    return convert_argument("tokens", [&]() -> std::optional<TokenDispatcher> {
        // None means no dispatcher. A TokenDispatcher instance is copied out, handles included,
        // and any other object raises TypeError.
        if (tokens == Py_None) return std::nullopt;
        if (const TokenDispatcher* dispatcher = as_token_dispatcher(tokens)) return *dispatcher;
        // raise_not_instance never returns, so the lambda needs no final return.
        raise_not_instance(tokens, "TokenDispatcher");
    });
}

// `configuration`: the argument's configuration, owned by the argument object (borrowed from the
// caller's args).
const ClientConfiguration& configuration_reference(PyObject* args, PyObject* kwargs,
                                                   const char* format) {
    PyObject* configuration = single_argument(args, kwargs, "configuration", format);
    // `found` is never null once the lambda returns, because raise_not_instance throws on a
    // mismatch.
    const ClientConfiguration* value = convert_argument("configuration", [&] {
        const ClientConfiguration* found = as_client_configuration(configuration);
        if (!found) raise_not_instance(configuration, "ClientConfiguration");
        return found;
    });
    // The reference points into the argument object, which the caller's args or kwargs keep alive;
    // it is valid only during this call.
    return *value;
}

}  // namespace

// Parses the optional dispatcher and waits for the session.
PyObject* fn_get_oauth_session(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        return get_oauth_session_blocking(tokens_argument(args, kwargs, "O:get_oauth_session"));
    });
}

PyObject* fn_get_oauth_session_async(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        return get_oauth_session_awaitable(
            tokens_argument(args, kwargs, "O:get_oauth_session_async"));
    });
}

// Takes the configuration by reference, so no copy is made for the call.
PyObject* fn_get_bearer_access_token(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        return get_bearer_access_token_blocking(
            configuration_reference(args, kwargs, "O:get_bearer_access_token"));
    });
}

PyObject* fn_get_bearer_access_token_async(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        return get_bearer_access_token_awaitable(
            configuration_reference(args, kwargs, "O:get_bearer_access_token_async"));
    });
}

// Converts the session first; a conversion error ends the call before any token request is made.
PyObject* fn_request_access_token(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        return request_access_token_blocking(
            session_argument(args, kwargs, "O:request_access_token"));
    });
}

PyObject* fn_request_access_token_async(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        return request_access_token_awaitable(
            session_argument(args, kwargs, "O:request_access_token_async"));
    });
}

}  // namespace kiv::py
