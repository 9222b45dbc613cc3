#include "exceptions.hpp"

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
    Ref exc = fetch_exception();
    if (!exc) return "<no error set>";
    Ref type_name = Ref::steal(PyType_GetQualName(Py_TYPE(exc.get())));
    Ref text = Ref::steal(PyObject_Str(exc.get()));
    const char* name = type_name ? PyUnicode_AsUTF8(type_name.get()) : nullptr;
    const char* message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    PyErr_Clear();
    return std::string(name ? name : "<unknown>") + ": " + (message ? message : "<unprintable>");
}

}  // namespace

// The types are shared by the whole process: no caller may change them for the others. Set
// before anyone else can see the type.
static PyObject* make_immutable(PyObject* type) {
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
        if (!type)
            invariant_violated("Failed to initialize new exception type.: " + take_error_text());
        return make_immutable(type);
    });
}

namespace {

// Messages may quote paths that are not UTF-8.
Ref decoded(const std::string& text) {
    return Ref::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

class PythonException final : public ForeignError {
  public:
    explicit PythonException(Ref exception) : exception_(exception.release()) {}
    // The last holder may be a runtime thread without the interpreter lock.
    ~PythonException() override { release_later(exception_); }
    PyObject* get() const { return exception_; }

  private:
    PyObject* exception_;
};

}  // namespace

std::shared_ptr<const ForeignError> keep_python_exception(Ref exception) {
    return std::make_shared<const PythonException>(std::move(exception));
}

Ref cause_exception(const ErrorCause& cause) {
    PyObject* type = nullptr;
    switch (cause.kind) {
        case ErrorCause::Kind::Foreign: {
            const auto* kept = dynamic_cast<const PythonException*>(cause.foreign.get());
            if (kept != nullptr && kept->get() != nullptr) return Ref::borrow(kept->get());
            type = PyExc_Exception;  // kept by no Python layer: its text stands for it
            break;
        }
        case ErrorCause::Kind::Refused:
            type = PyExc_ConnectionRefusedError;
            break;
        case ErrorCause::Kind::Timeout:
            type = PyExc_TimeoutError;
            break;
        case ErrorCause::Kind::Network:
            type = PyExc_ConnectionError;
            break;
        case ErrorCause::Kind::Library:
            type = PyExc_OSError;
            break;
        case ErrorCause::Kind::ServerAnswer:
            type = PyExc_Exception;
            break;
    }
    Ref text = decoded(cause.text);
    if (!text) return {};
    return Ref::steal(PyObject_CallOneArg(type, text.get()));
}

void PythonError::raise() const {
    PyObject* type = exception_type(kind_);
    Ref text = decoded(message_);
    if (!text) return;
    if (!cause_) {
        PyErr_SetObject(type, text.get());
        return;
    }
    Ref exception = Ref::steal(PyObject_CallOneArg(type, text.get()));
    if (!exception) return;
    // The exception is worth raising without its cause rather than not at all.
    if (Ref cause = cause_exception(*cause_)) {
        PyException_SetCause(exception.get(), cause.release());
    } else {
        PyErr_Clear();
    }
    PyErr_SetObject(type, exception.get());
}

PythonError load_error_to_python_exception(LoadError error) {
    OptionalCause cause = error.cause();
    return PythonError(ExceptionKind::LoadError, error.message(), std::move(cause));
}

PythonError token_error_to_python_exception(TokenError error) {
    OptionalCause cause = error.cause();
    return PythonError(ExceptionKind::TokenError, error.message(), std::move(cause));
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
    PyObject* type = catch_all_but_forced_unwind([] { return internal_error_type(); },
                                                 [] { return PyExc_SystemError; });
    PyErr_SetString(type, message.c_str());
}

}  // namespace kiv::py
