// The HTTP client of the system's own requests (discovery and the token grants), on libcurl.
//
// Every client is built for one piece of work and shares nothing with other clients: each
// request opens a new connection with a full TLS handshake, and no connection, session or answer
// is cached. Only the trust store is kept for the process (net/trust_store.hpp): read again when
// SSL_CERT_FILE or SSL_CERT_DIR changes or the bundle or directory changes on disk. Settings: a
// total timeout (10 s by default) from the start of connecting to the end of the body; redirects
// followed as a standard client does (at most 10), but only to https, and never to another origin
// when the request's body would be sent again (307, 308); a response body of at most 1 MiB (more is
// a body error); proxies from the standard environment variables; the system's certificate store,
// with SSL_CERT_FILE and SSL_CERT_DIR honoured when set; "Accept: */*" unless the request sets
// Accept. Descriptors are close-on-exec; request and response bodies are overwritten before their
// memory is released.
//
// Transfers run on one process-wide libcurl multi handle driven by a dedicated thread; a
// completion is posted to the executor of the awaiting coroutine. Cancelling the awaiting
// operation (Asio per-operation cancellation, as when its task is dropped) abandons the transfer
// and closes its connection at once; send() then throws boost::system::system_error with
// operation_aborted, as a dropped task's other operations do.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_error.hpp"
#include "util/result.hpp"

namespace kiv {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The client overwrites the body and the header values of the request it is given once it has
// handed them to libcurl.
struct HttpRequest {
    std::string method = "GET";  // GET, POST, or any other token
    std::string url;
    HttpHeaders headers;  // in order; sent as given
    std::optional<std::string> body;
};

// The body is overwritten before its memory is released: it may hold tokens.
struct HttpResponse {
    HttpResponse() = default;
    HttpResponse(const HttpResponse&) = default;
    HttpResponse(HttpResponse&&) noexcept = default;
    HttpResponse& operator=(const HttpResponse& other);
    HttpResponse& operator=(HttpResponse&& other) noexcept;
    ~HttpResponse();

    int status = 0;
    std::string url;      // the URL that answered, after redirects
    HttpHeaders headers;  // of the final response, in order
    std::string body;     // what arrived of the body
    // Set when reading the body failed after the status line and headers had arrived.
    std::optional<HttpError> body_error;

    // The first header of that name, compared in any letter case.
    std::optional<std::string> header(std::string_view name) const;
    // The status error for a status from 400 to 599.
    std::optional<HttpError> status_error() const;
    // The whole body, or the error that interrupted reading it.
    Result<std::string, HttpError> take_body() &&;
};

struct HttpClientOptions {
    // Zero means no time limit at all.
    std::chrono::milliseconds timeout{10'000};
    // Off: a redirect status is returned as the response (what OAuth toolkit requests want).
    bool follow_redirects = true;
};

// For the process's exit: ends the transfers in flight (their connections closed) and stops the
// transfer thread, waiting at most `bound`, so that no thread is inside libcurl or OpenSSL when
// the process's exit handlers run. Requests made afterwards fail at once.
void shut_down_http_transfers(std::chrono::milliseconds bound);

class HttpClient {
  public:
    // Fails with a builder error when the transfer thread cannot be started.
    static Result<HttpClient, HttpError> build(HttpClientOptions options = {});

    // Sends one request. Errors: a builder error for a URL that does not parse or is not http(s),
    // "error sending request", "error following redirect", ... (see HttpError). A status of 400
    // and above is not an error here: see HttpResponse::status_error().
    boost::asio::awaitable<Result<HttpResponse, HttpError>> send(HttpRequest request) const;

    const HttpClientOptions& options() const { return options_; }

  private:
    explicit HttpClient(HttpClientOptions options) : options_(options) {}
    HttpClientOptions options_;
};

}  // namespace kiv
