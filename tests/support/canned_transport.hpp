// A transport with canned answers, for the requests that take an HttpTransport: no server, and
// every request it was handed is there to look at.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http_transport.hpp"

namespace kiv::test {

// Answers the requests in order; a request beyond the script gets no answer (a Request error).
struct Canned {
    std::vector<Result<HttpResponse, HttpError>> answers;
    std::vector<HttpRequest> requests;
};

HttpTransport canned_transport(const std::shared_ptr<Canned>& canned);

// An answer from `url`, with the Content-Type header when one is given.
HttpResponse answer(int status, std::string url, std::string body,
                    std::optional<std::string> type = std::nullopt);

}  // namespace kiv::test
