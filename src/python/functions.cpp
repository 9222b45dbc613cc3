#include "functions.hpp"

#include "boundary.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "token_calls.hpp"

namespace kiv::py {
namespace {

// The one argument of a module function, by position or keyword.
PyObject* single_argument(PyObject* args, PyObject* kwargs, const char* name, const char* format) {
    const char* keywords[] = {name, nullptr};
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &value)) {
        throw ErrorAlreadySet{};
    }
    return value;
}

OAuthSession session_argument(PyObject* args, PyObject* kwargs, const char* format) {
    PyObject* session = single_argument(args, kwargs, "session", format);
    return convert_argument("session", [&] { return oauth_session_from_python(session); });
}

}  // namespace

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
