// A loopback HTTPS server for tests: 127.0.0.1 on an ephemeral port, its own thread, a
// certificate from a TestCa, every request recorded, answers scripted per path.
//
//   TestCa ca;                    // a throwaway CA and a certificate for 127.0.0.1
//   TrustTestCa trust(ca);        // SSL_CERT_FILE = the CA, SSL_CERT_DIR unset, for this scope
//   HttpsServer server(ca);       // listening at server.url()
//   server.respond("/token", {.status = 200, .body = R"({"access_token":"a"})"});
//   server.handle("/x", [](const RecordedRequest& r) { return ScriptedResponse{.body = r.body}; });
//   ... send requests to server.url("/token") ...
//   std::vector<RecordedRequest> seen = server.requests();  // method, target, headers, body
//   serve_discovery(server);      // an OpenID discovery document naming server.url("/token")
//
// A path with no script gets 404 with an empty body. Paths are matched without the query.
// A delayed response watches its connection while it waits: a client that closes it meanwhile
// counts as abandoned() and gets no answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::test {

class TestCa;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query, as sent
    HeaderList headers;  // in the order received, names as sent
    std::string body;

    std::string path() const { return target.substr(0, target.find('?')); }
    // The first header of that name in any letter case.
    std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedResponse {
    int status = 200;
    std::string body;
    HeaderList headers;  // "Content-Type: application/json" is added when no Content-Type is set
    std::chrono::milliseconds delay{0};  // wait this long before answering
    // When set, written as it stands in place of a response built from the fields above, and the
    // connection is then closed: for malformed or truncated responses.
    std::optional<std::string> raw;
};

using RequestHandler = std::function<ScriptedResponse(const RecordedRequest&)>;

class HttpsServer {
  public:
    explicit HttpsServer(const TestCa& ca);  // listening when it returns
    ~HttpsServer();                          // stops and joins its thread
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::uint16_t port() const;
    // "https://127.0.0.1:<port>" followed by path_and_query.
    std::string url(std::string_view path_and_query = "") const;

    // Every request for path, whatever its method, gets response (a later call replaces it).
    void respond(const std::string& path, ScriptedResponse response);
    // Every request for path is answered by handler, called on the server's thread.
    void handle(const std::string& path, RequestHandler handler);

    std::vector<RecordedRequest> requests() const;  // a copy, in arrival order
    std::size_t connections() const;                // TCP connections accepted
    std::size_t handshakes() const;                 // TLS handshakes completed
    std::size_t abandoned() const;  // connections closed by the client during a delay

    // Waits until pred() holds (checked after every server event) or the timeout passes;
    // returns pred().
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

    struct State;  // private to the implementation

  private:
    std::unique_ptr<State> state_;
};

// A plain-HTTP listener on 127.0.0.1 that accepts nothing and answers nothing: a client that
// reached it shows as a pending connection.
class SilentListener {
  public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // "http://127.0.0.1:<port>" followed by path.
    std::string url(std::string_view path = "") const;
    // True when a connection is waiting to be accepted (one is taken per call).
    bool reached();

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Serves a minimal OpenID discovery document at /.well-known/openid-configuration: the server
// itself as issuer (server.url()), server.url("/token") as token endpoint, and server URLs for
// the authorization endpoint and jwks_uri. extra_members, when given, is spliced in after them
// (start it with a comma: R"(,"scopes_supported":["openid"])").
void serve_discovery(HttpsServer& server, const std::string& extra_members = "");

}  // namespace kiv::test
