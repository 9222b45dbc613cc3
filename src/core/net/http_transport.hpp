// HttpTransport: how a request that is handed its HTTP side sends one request. The system's own
// requests go through an HttpClient; tests hand in canned answers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "net/http_client.hpp"
#include "net/http_error.hpp"
#include "util/result.hpp"

namespace kiv {

using HttpTransport =
    std::function<boost::asio::awaitable<Result<HttpResponse, HttpError>>(HttpRequest)>;

// Sends each request through a copy of `client`.
HttpTransport http_transport(HttpClient client);

// `given` when it is set; otherwise a transport on a client of `options` built now, or the error
// of building it.
Result<HttpTransport, HttpError> transport_or_client(HttpTransport given,
                                                     HttpClientOptions options = {});

}  // namespace kiv
