// The module's exception types and the conversion of error values into them.
#pragma once

#include "ref.hpp"

#include <memory>
#include <string>

#include "util/error_cause.hpp"

namespace kiv {
class LoadError;
class ClientConfigurationBuilderError;
class TokenError;
}  // namespace kiv

namespace kiv::py {

// The fully qualified name of the extension module, prefix of every exported name.
inline constexpr const char* kModuleName = "kiv_api_client_common._kiv_api_client_common";
inline constexpr const char* kSubmoduleName =
    "kiv_api_client_common._kiv_api_client_common.configuration";

enum class ExceptionKind {
    KivApiClientError,
    ConfigurationError,
    LoadError,
    TokenError,
    ClientConfigurationBuilderError,
};

// The process-wide exception type of a kind (borrowed), created with its bases on first use.
PyObject* exception_type(ExceptionKind kind);

// An error value turned into the exception it becomes: the message is computed at once, so a
// PythonError may be made on any thread; raise() needs the interpreter lock. Throwing one from
// slot code raises it at the slot boundary.
class PythonError {
  public:
    PythonError(ExceptionKind kind, std::string message, OptionalCause cause = std::nullopt)
        : kind_(kind), message_(std::move(message)), cause_(std::move(cause)) {}
    ExceptionKind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    const OptionalCause& cause() const { return cause_; }
    // Sets the Python error: the exception type with the message as its single argument, and
    // the cause, when there is one, as its __cause__ (see cause_exception).
    void raise() const;

  private:
    ExceptionKind kind_;
    std::string message_;
    OptionalCause cause_;
};

// The exception object a cause becomes: a Python exception the caller's code raised, as it was
// (its traceback kept); otherwise a built-in exception whose text is the cause's:
// ConnectionRefusedError, TimeoutError, ConnectionError (any other transport failure), OSError
// (the HTTP library), Exception (a server's error answer). Null with the Python error set when
// it cannot be made.
Ref cause_exception(const ErrorCause& cause);

// Keeps a Python exception object for a core error that carries it to another thread; released
// with its last holder, with or without the interpreter lock.
std::shared_ptr<const ForeignError> keep_python_exception(Ref exception);

PythonError load_error_to_python_exception(LoadError error);
PythonError token_error_to_python_exception(TokenError error);
PythonError builder_error_to_python_exception(ClientConfigurationBuilderError error);

// The exception of a call abandoned on a violated invariant; outside the KivApiClientError
// hierarchy and not exported by the module (borrowed, process-wide).
PyObject* internal_error_type();
void raise_internal_error(const std::string& message);

}  // namespace kiv::py
