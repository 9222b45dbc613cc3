/*
 * Creates the module's exception types on first use and keeps each one in a OnceCell for the rest
 * of the process. exception_type builds a kind's base before the kind itself by recursing through
 * the spec table: asking for LoadError creates KivApiClientError, then ConfigurationError, then
 * LoadError. Every type is flagged immutable before it is returned. PythonError::raise sets one of
 * these types with its message. InternalError stands apart, derived from RuntimeError, and
 * raise_internal_error falls back to SystemError when that type cannot be made.
 */
#include "exceptions.hpp"

#include <cxxabi.h>

#include <array>

#include "auth/token_error.hpp"
#include "config/builder_error.hpp"
#include "config/load_error.hpp"
#include "once_cell.hpp"
#include "util/invariant.hpp"

namespace kiv::py {
namespace {

struct ExceptionSpec {
    const char* name;
    const char* doc;
    ExceptionKind base;  // KivApiClientError's own base is Exception
};

// Indexed by the numeric value of ExceptionKind, so the entries must follow the enum's order. The
// root entry's `base` names itself and is never read.
constexpr std::array<ExceptionSpec, 5> kExceptionSpecs{{
    {"kiv_api_client_common._kiv_api_client_common.KivApiClientError",
     "Base exception type for errors raised by this package.", ExceptionKind::KivApiClientError},
    {"kiv_api_client_common._kiv_api_client_common.configuration.ConfigurationError",
     "Base exception type for configuration errors.", ExceptionKind::KivApiClientError},
    {"kiv_api_client_common._kiv_api_client_common.configuration.LoadError",
     "Errors that can occur when loading a configuration.", ExceptionKind::ConfigurationError},
    {"kiv_api_client_common._kiv_api_client_common.configuration.TokenError",
     "Errors that can occur when managing authorization tokens.",
     ExceptionKind::ConfigurationError},
    {"kiv_api_client_common._kiv_api_client_common.configuration.ClientConfigurationBuilderError",
     "Unable to build a configuration due to missing or improper values.",
     ExceptionKind::ConfigurationError},
}};

std::array<OnceCell<PyObject>, 5> exception_cells;
OnceCell<PyObject> internal_error_cell;

// "Type: text" of the current Python error, which it clears; for messages of invariants.
std::string take_error_text() {
    // Fetching clears the error, so the name and str() calls below run with none pending. A null
    // from either call falls back to "<unknown>" or "<unprintable>".
    Ref exc = fetch_exception();
    if (!exc) return "<no error set>";
    Ref type_name = Ref::steal(PyType_GetQualName(Py_TYPE(exc.get())));
    Ref text = Ref::steal(PyObject_Str(exc.get()));
    const char* name = type_name ? PyUnicode_AsUTF8(type_name.get()) : nullptr;
    const char* message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    // Drops any error raised by the name or str() calls themselves.
    PyErr_Clear();
    return std::string(name ? name : "<unknown>") + ": " + (message ? message : "<unprintable>");
}

}  // namespace

// The types are shared by the whole process: no caller may change them for the others. Set
// before anyone else can see the type.
static PyObject* make_immutable(PyObject* type) {
    // Flagged before the OnceCell hands the type out, so no caller can ever set attributes on it.
    // PyType_Modified invalidates the type caches after the flag changes.
    reinterpret_cast<PyTypeObject*>(type)->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
    return type;
}

PyObject* exception_type(ExceptionKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    return exception_cells[index].get([&] {
        const ExceptionSpec& spec = kExceptionSpecs[index];
        PyObject* base =
            kind == ExceptionKind::KivApiClientError ? PyExc_Exception : exception_type(spec.base);
        PyObject* type = PyErr_NewExceptionWithDoc(spec.name, spec.doc, base, nullptr);
        // A failure here counts as a broken invariant, and the message includes the pending Python
        // error's type and text.
        if (!type)
            invariant_violated("Failed to initialize new exception type.: " + take_error_text());
        return make_immutable(type);
    });
}

void PythonError::raise() const {
    PyObject* type = exception_type(kind_);
    // Messages may quote paths that are not UTF-8.
    Ref text = Ref::steal(
        PyUnicode_DecodeUTF8(message_.data(), static_cast<Py_ssize_t>(message_.size()), "replace"));
    // When decoding fails, the decoder's own error is left set instead of this type.
    if (text) PyErr_SetObject(type, text.get());
}

PythonError load_error_to_python_exception(LoadError error) {
    return PythonError(ExceptionKind::LoadError, error.message());
}

PythonError token_error_to_python_exception(TokenError error) {
    return PythonError(ExceptionKind::TokenError, error.message());
}

PythonError builder_error_to_python_exception(ClientConfigurationBuilderError error) {
    return PythonError(ExceptionKind::ClientConfigurationBuilderError, error.message());
}

PyObject* internal_error_type() {
    return internal_error_cell.get([] {
        PyObject* type = PyErr_NewExceptionWithDoc(
            "kiv_api_client_common._kiv_api_client_common.InternalError",
            "A call abandoned on a violated internal invariant of the extension.",
            PyExc_RuntimeError, nullptr);
        if (!type)
            invariant_violated("Failed to initialize new exception type.: " + take_error_text());
        return make_immutable(type);
    });
}

void raise_internal_error(const std::string& message) {
    PyObject* type = nullptr;
    // The forced unwind of an exiting thread is rethrown so the exit continues. Any other failure
    // to create the type still leaves an error set, as a SystemError.
    try {
        type = internal_error_type();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        type = PyExc_SystemError;
    }
    PyErr_SetString(type, message.c_str());
}

}  // namespace kiv::py
