/*
 * Fakes an HttpTransport from a shared script: each call records its request, then returns the
 * scripted result at that call's position or a Request error past the end.
 */
#include "support/canned_transport.hpp"

namespace kiv::test {
namespace {

boost::asio::awaitable<Result<HttpResponse, HttpError>> canned_send(std::shared_ptr<Canned> c,
                                                                    HttpRequest request) {
    // Recorded first, so even an unscripted request is there to inspect; the third call gets
    // answers[2].
    c->requests.push_back(std::move(request));
    if (c->requests.size() > c->answers.size()) {
        co_return err(HttpError(HttpError::Kind::Request, c->requests.back().url, "unscripted"));
    }
    co_return c->answers[c->requests.size() - 1];
}

}  // namespace

HttpTransport canned_transport(const std::shared_ptr<Canned>& canned) {
    return [canned](HttpRequest request) { return canned_send(canned, std::move(request)); };
}

HttpResponse answer(int status, std::string url, std::string body,
                    std::optional<std::string> type) {
    HttpResponse r;
    r.status = status;
    r.url = std::move(url);
    if (type) r.headers.emplace_back("Content-Type", *type);
    r.body = std::move(body);
    return r;
}

}  // namespace kiv::test
