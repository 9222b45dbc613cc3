// The redirect listener of the PKCE login: an HTTP/1.1 server on a loopback socket that serves
// every connection made to it until the login's redirect has arrived, answers each request with
// a small HTML page, and hands the `code` and `state` of the first request carrying both, with
// the login's state, to the login.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
// The login's message for a redirect whose state is not its own, also the page of such a request.
inline constexpr const char* kRedirectStateMismatchMessage =
    "The redirect response's verifier state doesn't match the expected values";

// The page of an answer: the status's reason phrase as heading and the message (HTML-escaped,
// as it may echo the request's query) as paragraph.
std::string login_redirect_html(int status, std::string_view message);

// The code and state of a raw query (form-decoded; each name's last value before the other
// name's first one counts); none unless both are present.
std::optional<AuthorizationRedirect> redirect_from_query(std::string_view raw_query);

// What one connection may take of the listener. Any process on the machine, or any page open
// in the user's browser, can connect: none of them may hold up or end the login.
struct RedirectListenerLimits {
    // For each request to arrive whole, and for each answer to go out.
    std::chrono::milliseconds deadline{std::chrono::seconds(10)};
    // Connections served at once; further ones wait in the backlog until one ends.
    std::size_t max_connections = 16;
    // Cookies that other loopback services set for 127.0.0.1 come along with the redirect.
    std::uint32_t header_limit = 16 * 1024;
    std::uint64_t body_limit = 16 * 1024;
};

// The listener: serves every connection to `listener` at once until a request carries a code
// and `expected_state` (the login's CSRF state), accepting fails or the token is cancelled. A
// request without both parameters, or with another state, gets its 400 page and the listener
// goes on. The listening socket and every connection it accepted are closed by the time it
// returns, whichever way it ends (the redirect's own after its page has gone out). Await it in a
// task of the runtime: the task's strand runs the listener and all its connections.
boost::asio::awaitable<Result<AuthorizationRedirect, RedirectError>> run_pkce_redirect_listener(
    boost::asio::ip::tcp::acceptor listener, std::string expected_state,
    rt::CancellationToken token, Console console, RedirectListenerLimits limits = {});

}  // namespace kiv
