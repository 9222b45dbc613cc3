// The module functions of the submodule `configuration`, for its function table.
#pragma once

#include "ref.hpp"

namespace kiv::py {

PyObject* fn_get_oauth_session(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* fn_get_oauth_session_async(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* fn_get_bearer_access_token(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* fn_get_bearer_access_token_async(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* fn_request_access_token(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* fn_request_access_token_async(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace kiv::py
