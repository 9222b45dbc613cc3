// What lies beneath an error's fixed message: the transport's own account, a server's error
// answer, or an error raised by the caller's code. It travels beside the message, never inside
// it (the Python layer attaches it to the exception as its __cause__), and holds no secret.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kiv {

// An error of the caller's own code (such as a Python exception), kept as it is by a layer that
// does not know its type.
class ForeignError {
  public:
    virtual ~ForeignError() = default;
};

struct ErrorCause {
    enum class Kind {
        Refused,       // the server or a proxy refused the connection
        Timeout,       // the request's time limit ran out
        Network,       // any other transport failure: name resolution, TLS, ...
        Library,       // the HTTP library could not be loaded or set up
        ServerAnswer,  // the server's OAuth error answer: its `error` and `error_description`
        Foreign,       // the caller's own error, in `foreign`
    };
    Kind kind;
    std::string text;
    std::shared_ptr<const ForeignError> foreign;
};

using OptionalCause = std::optional<ErrorCause>;

}  // namespace kiv
