#include "net/http_transport.hpp"

namespace kiv {
namespace {

// The frame owns its client: nothing refers back to the transport while the request is out.
boost::asio::awaitable<Result<HttpResponse, HttpError>> send_through(HttpClient client,
                                                                     HttpRequest request) {
    auto sent = client.send(std::move(request));
    co_return co_await std::move(sent);
}

}  // namespace

HttpTransport http_transport(HttpClient client) {
    return [client](HttpRequest request) { return send_through(client, std::move(request)); };
}

}  // namespace kiv

namespace kiv {

Result<HttpTransport, HttpError> transport_or_client(HttpTransport given,
                                                     HttpClientOptions options) {
    if (given) return given;
    auto client = HttpClient::build(options);
    if (!client) return err(std::move(client).error());
    return http_transport(*client);
}

}  // namespace kiv
