// The redirect listener of the PKCE login: an HTTP/1.1 server on a loopback socket that accepts
// one connection, answers every request on it with a small HTML page, and hands the `code` and
// `state` of the first request carrying both to the login.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "login/console.hpp"
#include "rt/sync.hpp"
#include "util/result.hpp"
#include "util/variant_error.hpp"
#include "util/wipe.hpp"

namespace kiv {

struct AuthorizationRedirect {
    WipedString code;
    WipedString state;
};

// The variants of RedirectRequestError.
struct RedirectRequestErrorVariants {
    struct Io {
        std::error_code error;  // of accepting the connection
    };
    struct MissingParameters {
        std::optional<std::string> query;  // the raw query of the request, if it had one
    };
    using Variant = std::variant<Io, MissingParameters>;
};

class RedirectRequestError : public VariantError<RedirectRequestErrorVariants> {
  public:
    using VariantError::VariantError;
    // The I/O error's text, or "Expected 'code' and 'state' query string parameters, but got: "
    // and None / Some("<query>").
    std::string message() const;
};

// The variants of RedirectError.
struct RedirectErrorVariants {
    struct Cancelled {};
    struct Handle {
        RedirectRequestError error;
    };
    using Variant = std::variant<Cancelled, Handle>;
};

class RedirectError : public VariantError<RedirectErrorVariants> {
  public:
    using VariantError::VariantError;
    std::string message() const;
};

inline constexpr const char* kRedirectCompleteMessage =
    "Authorization complete. You may close this window.";
inline constexpr const char* kRedirectListenerDoneMessage =
    "Authorization failed, the listener is done processing requests.";

// The page of an answer: the status's reason phrase as heading and the message (HTML-escaped,
// as it may echo the request's query) as paragraph.
std::string login_redirect_html(int status, std::string_view message);

// The code and state of a raw query (form-decoded; each name's last value before the other
// name's first one counts); none unless both are present.
std::optional<AuthorizationRedirect> redirect_from_query(std::string_view raw_query);

// The listener: serves one connection from `listener` until a redirect has been answered, that
// connection ends, accepting fails or the token is cancelled. The listening socket and the
// connection are closed by the time it returns, whichever way it ends.
boost::asio::awaitable<Result<AuthorizationRedirect, RedirectError>> run_pkce_redirect_listener(
    boost::asio::ip::tcp::acceptor listener, rt::CancellationToken token, Console console);

}  // namespace kiv
