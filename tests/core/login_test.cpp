/*
 * Tests the interactive login end to end: choosing the flow from the environment, the texts of its
 * errors, the PKCE browser login through a loopback redirect listener, and the device
 * authorization login with polling, fallback and cancellation. The LoginTest fixture owns a test
 * CA, an HTTPS server scripted per path, the client's AuthServer settings, a captured console and
 * a cancellation token. Each test scripts the discovery, /device and /token answers, then runs
 * interactive_login through rt::block_on with a browser launcher. FakeBrowser and CrowdedBrowser
 * act as the browser on threads of their own, synchronized by a mutex and condition variable, and
 * join those threads when destroyed.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "config/load_error.hpp"
#include "login/interactive_login.hpp"
#include "net/form.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/canned_transport.hpp"
#include "support/https_server.hpp"
#include "support/loopback_http.hpp"
#include "support/test_ca.hpp"
#include "support/test_util.hpp"
#include "support/variant_coverage.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::ScriptedResponse;

// Discovery path; tests both script it and count requests made to it.
constexpr const char* kWellKnown = "/.well-known/openid-configuration";
// Expected message when the discovery document has no device endpoint, shared by the error-text
// table and DeviceWithoutEndpoint.
constexpr const char* kUnsupported =
    "The OAuth issuer does not advertise support for the device authorization grant. It must "
    "publish a `device_authorization_endpoint` in its discovery document.";

// A URL without '?' gives an empty map; for a repeated key, emplace keeps the first value and
// ignores later ones.
std::map<std::string, std::string> query_params(const std::string& url) {
    std::map<std::string, std::string> out;
    auto q = url.find('?');
    if (q == std::string::npos) return out;
    for (auto& [k, v] : form_decode(url.substr(q + 1))) out.emplace(k, v);
    return out;
}

// Same as query_params but for a form body; the first value of a repeated key wins.
std::map<std::string, std::string> form_params(const std::string& body) {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : form_decode(body)) out.emplace(k, v);
    return out;
}

// The variable is trimmed of Unicode whitespace and compared without regard to case, Unicode case
// folding included; anything unrecognized, empty, unset or not UTF-8 yields Auto rather than an
// error.
TEST(LoginFlowTest, ChosenByTheTrimmedValueInAnyCase) {
    struct Row {
        std::optional<std::string> value;
        LoginFlow flow;
    };
    const std::vector<Row> rows = {
        {std::nullopt, LoginFlow::Auto},
        {"", LoginFlow::Auto},
        {"auto", LoginFlow::Auto},
        {"device", LoginFlow::Device},
        {"  Device\t\n", LoginFlow::Device},
        {"\xE3\x80\x80"
         "DEVICE"
         "\xC2\xA0",
         LoginFlow::Device},  // ideographic and no-break space
        {"PKCE", LoginFlow::Pkce},
        {"pKcE ", LoginFlow::Pkce},
        {"P\xE2\x84\xAA"
         "CE",
         LoginFlow::Pkce},  // KELVIN SIGN lowers to k
        {"pkce2", LoginFlow::Auto},
        {"de vice", LoginFlow::Auto},
        {"browser", LoginFlow::Auto},
        {"\xC3\xA9", LoginFlow::Auto},
        {"\xFF"
         "device",
         LoginFlow::Auto},  // not UTF-8
    };
    // Each row gets its own ScopedEnv and sets or unsets the variable itself, so no row depends on
    // the one before.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value.value_or("<unset>"));
        test::ScopedEnv env;
        if (row.value) {
            env.set(kLoginFlowVar, *row.value);
        } else {
            env.unset(kLoginFlowVar);
        }
        EXPECT_EQ(login_flow_from_env(), row.flow);
    }
}

// Each row pairs a DeviceLoginError variant with its full text: wrapping variants prefix their own
// phrase to the carried request error's text, while Http shows the HttpError's text unchanged.
TEST(LoginErrorTest, DeviceLoginMessages) {
    using D = DeviceLoginError;
    using R = OAuthRequestError;
    // A Builder HttpError shows only "builder error"; its "x" detail never appears in any expected
    // text.
    const HttpError builder(HttpError::Kind::Builder, std::nullopt, "x");
    struct Case {
        D error;
        std::string want;
    } cases[] = {
        {D::Http{builder}, "builder error"},
        {D::DeviceCodeRequest{R(R::Parse{"x"})},
         "Failed to request a device authorization code: Failed to parse server response"},
        {D::DeviceCodeRequest{R(R::Other{"server returned empty response body"})},
         "Failed to request a device authorization code: Other error: server returned empty "
         "response body"},
        {D::TokenExchange{
             R(R::ServerResponse{"expired_token", "This device code has expired.", std::nullopt})},
         "Failed to exchange the device code for an access token: Server returned error "
         "response: expired_token: This device code has expired."},
        {D::TokenExchange{R(R::Request{HttpError(HttpError::Kind::Request, "u")})},
         "Failed to exchange the device code for an access token: Request failed"},
        {D::Cancelled{}, "The device authorization login was cancelled"},
        {D::DeviceGrantUnsupported{}, kUnsupported},
    };
    test::expect_error_texts(cases);
}

TEST(LoginErrorTest, PkceLoginMessages) {
    using P = PkceLoginError;
    using R = OAuthRequestError;
    // MissingParameters with no query renders its absent value as "None".
    const RedirectRequestError no_query(RedirectRequestError::MissingParameters{std::nullopt});
    struct Case {
        P error;
        std::string want;
    } cases[] = {
        {P::SpawnListener{std::make_error_code(std::errc::address_in_use)},
         "Failed to spawn redirect listener: Address already in use (os error " +
             std::to_string(EADDRINUSE) + ")"},
        {P::Redirect{RedirectError(RedirectError::Cancelled{})},
         "The PKCE redirect listener was cancelled"},
        {P::Redirect{RedirectError(RedirectError::Handle{no_query})},
         "Failed to handle redirect request: Expected 'code' and 'state' query string parameters, "
         "but got: None"},
        {P::Http{HttpError(HttpError::Kind::Builder, std::nullopt, "x")}, "builder error"},
        {P::JoinListener{"task was cancelled"},
         "Error joining redirect listener task: task was cancelled"},
        {P::StateMismatch{},
         "The redirect response's verifier state doesn't match the expected values"},
        {P::Exchange{R(R::Request{HttpError(HttpError::Kind::Request, "u")})},
         "Failed to exchange authorization code for token: Request failed"},
        {P::Exchange{R(R::ServerResponse{"invalid_grant", "bad code", std::nullopt})},
         "Failed to exchange authorization code for token: Server returned error response: "
         "invalid_grant: bad code"},
    };
    test::expect_error_texts(cases);
}

// Each variant shows the message of the error it carries, and adds nothing.
TEST(LoginErrorTest, ShowsTheCarriedMessageAndFitsTheLoadError) {
    // Named, not temporaries: GCC 12 at -O1 with sanitizers sees the moved-from nested variant
    // as maybe uninitialized.
    const PkceLoginError pkce(PkceLoginError::StateMismatch{});
    // Cancelled carries nothing, so the wrapped text is the device error's own sentence.
    const DeviceLoginError device(DeviceLoginError::Cancelled{});
    const DiscoveryError discovery(DiscoveryError::InvalidIssuerUrl{"empty host"});
    struct Case {
        LoginError error;
        std::string want;
    } cases[] = {
        {LoginError::Pkce{pkce},
         "The redirect response's verifier state doesn't match the expected values"},
        {LoginError::Device{device}, "The device authorization login was cancelled"},
        {LoginError::Discovery{discovery}, "invalid issuer URL: empty host"},
        {LoginError::Http{HttpError(HttpError::Kind::Builder, std::nullopt, "x")}, "builder error"},
    };
    test::expect_error_texts(cases);
    // cases[1] is the Device row; LoadError::Login holds the LoginError through a shared pointer
    // and adds the prefix "Failed to complete login: ".
    const LoadError load(LoadError::Login{std::make_shared<LoginError>(cases[1].error)});
    EXPECT_EQ(load.message(),
              "Failed to complete login: The device authorization login was cancelled");
}

// A browser that follows the authorization URL back to the redirect listener, as the
// authorization server would send it, on a thread of its own.
class FakeBrowser {
  public:
    // Given the authorization URL's parameters, the target to request on the listener (none:
    // open nothing).
    using Redirect = std::function<std::optional<std::string>(std::map<std::string, std::string>)>;

    // With fails set, the launcher still starts the visit before reporting a BrowserError, as when
    // the user opens the URL by hand.
    explicit FakeBrowser(Redirect redirect, bool fails = false)
        : redirect_(std::move(redirect)), fails_(fails) {}
    // Releases first so that every visit thread waiting for released_ returns at once; without it
    // each join would wait up to 5 s.
    ~FakeBrowser() {
        release();
        for (auto& t : threads_) t.join();
    }

    BrowserLauncher launcher() {
        return [this](const std::string& url) -> Status<BrowserError> {
            std::lock_guard lock(mutex_);
            opened_.push_back(url);
            auto params = query_params(url);
            if (auto target = redirect_(params)) {
                auto port_text = params["redirect_uri"];
                auto port = static_cast<std::uint16_t>(
                    std::stoi(port_text.substr(port_text.rfind(':') + 1)));
                threads_.emplace_back([this, port, target = *target] { visit(port, target); });
            }
            // The visit thread is already started, so a failing launch still reaches the listener.
            if (fails_) return err(BrowserError{"no browser here"});
            return Unit{};
        };
    }

    // Returned by copy under the lock, since visit threads may be appending.
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    std::vector<test::PlainResponse> pages() {
        std::lock_guard lock(mutex_);
        return pages_;
    }
    // Waits at most 5 s; false means fewer than n pages arrived, letting callers skip a
    // cancellation that would otherwise never be due.
    bool wait_for_pages(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return pages_.size() >= n; });
    }
    // Lets the browser close its connection (it keeps it open until then).
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    // Records the page only when the listener sent one, wakes waiters, then keeps the connection
    // open until release() or 5 s.
    void visit(std::uint16_t port, std::string target) {
        test::LoopbackHttp connection(port);
        auto page = connection.get(target);
        std::unique_lock lock(mutex_);
        if (page) pages_.push_back(*page);
        changed_.notify_all();
        // wait_for drops the mutex while waiting, so launcher(), pages() and release() stay usable
        // meanwhile.
        changed_.wait_for(lock, 5s, [&] { return released_; });
    }

    Redirect redirect_;
    bool fails_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> opened_;
    std::vector<test::PlainResponse> pages_;
    bool released_ = false;
    std::vector<std::thread> threads_;
};

// The code goes into the target as given, so "the%20code" reaches the exchange as "the code"; the
// state is echoed back. URLs without redirect_uri, such as device pages, open nothing.
FakeBrowser::Redirect send_back(std::string code) {
    return [code](std::map<std::string, std::string> p) -> std::optional<std::string> {
        if (!p.count("redirect_uri")) return std::nullopt;
        return "/?code=" + code + "&state=" + p["state"];
    };
}

// The same port parsing as the launcher: the digits after the last ':' of redirect_uri.
std::uint16_t redirect_port(std::map<std::string, std::string>& params) {
    const std::string& uri = params["redirect_uri"];
    return static_cast<std::uint16_t>(std::stoi(uri.substr(uri.rfind(':') + 1)));
}

// A browser that comes back with the right redirect, on a connection of its own, once `before`
// has used the port as another process or a page on the machine would; the connections that
// `before` opens stay open until the redirect's page has arrived.
class CrowdedBrowser {
  public:
    using Peers = std::vector<std::unique_ptr<test::RawPeer>>;
    using Before = std::function<void(std::uint16_t port, std::string state, Peers&)>;

    // With redirect false the browser never sends the real redirect and instead keeps the
    // connections open until release().
    explicit CrowdedBrowser(Before before, bool redirect = true)
        : before_(std::move(before)), redirect_(redirect) {}
    // Joins only; a browser built without redirect whose release() was never called makes this
    // wait up to 5 s.
    ~CrowdedBrowser() { join(); }

    // Starts the single visit thread; the port and state are copied into it before params goes
    // away.
    BrowserLauncher launcher() {
        return [this](const std::string& url) -> Status<BrowserError> {
            auto params = query_params(url);
            thread_ = std::thread([this, port = redirect_port(params), state = params["state"]] {
                visit(port, state);
            });
            return Unit{};
        };
    }
    // Safe to call twice: once joined, the thread is no longer joinable.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // The redirect's page (after join()).
    const std::optional<test::PlainResponse>& page() const { return page_; }
    // The connections that `before` opened, once it is done (for tests that need them open).
    bool wait_until_ready() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return ready_; });
    }
    // Ends the wait of a browser built without redirect, which then returns without visiting.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Reads every peer that `before` left in peers_, in order, until the listener closes it; the
    // returned texts are what each peer received.
    std::vector<std::optional<std::string>> closed_by_listener() {
        std::vector<std::optional<std::string>> out;
        for (auto& p : peers_) out.push_back(p->read_until_closed());
        return out;
    }

  private:
    // Runs `before` first so its connections reach the listener ahead of the redirect; ready_ then
    // tells wait_until_ready() that they are open.
    void visit(std::uint16_t port, std::string state) {
        before_(port, state, peers_);
        {
            std::unique_lock lock(mutex_);
            ready_ = true;
            changed_.notify_all();
            if (!redirect_) changed_.wait_for(lock, 5s, [&] { return released_; });
        }
        if (!redirect_) return;
        test::LoopbackHttp connection(port);
        // The map gives send_back a redirect_uri key so that it yields a target, with the login's
        // real state and the code "the%20code".
        page_ = connection.get(*send_back("the%20code")({{"redirect_uri", ""}, {"state", state}}));
    }

    Before before_;
    bool redirect_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    bool released_ = false;
    Peers peers_;
    std::optional<test::PlainResponse> page_;
};

// Used for the code exchange and as the final device poll answer; it carries a refresh token, so
// tests can check that one was kept.
const ScriptedResponse kTokens{
    .body = R"({"access_token":"the access","token_type":"Bearer","refresh_token":"the refresh",
               "expires_in":300,"scope":"openid"})"};

// Members are built in declaration order: trust_ and server_ need ca_, and auth_server_ takes
// server_'s URL as its issuer.
class LoginTest : public ::testing::Test {
  protected:
    // scopes_supported is raw JSON array text and is added only when non-empty; with_device adds
    // the device authorization endpoint.
    void discovery(bool with_device, std::string scopes_supported = "") {
        server_.respond(kWellKnown, {.body = discovery_document(with_device, scopes_supported)});
    }
    std::string discovery_document(bool with_device, std::string scopes_supported = "") const {
        std::string doc = R"({"issuer":")" + server_.url() + R"(","authorization_endpoint":")" +
                          server_.url("/authorize") + R"(","token_endpoint":")" +
                          server_.url("/token") + R"(","jwks_uri":")" + server_.url("/jwks") + "\"";
        if (with_device)
            doc += R"(,"device_authorization_endpoint":")" + server_.url("/device") + "\"";
        if (!scopes_supported.empty()) doc += R"(,"scopes_supported":)" + scopes_supported;
        return doc + "}";
    }

    // Port 0 unless a test needs a given one, as the port-in-use test does.
    Result<AuthTokens, LoginError> login(LoginFlow flow, FakeBrowser& browser,
                                         std::uint16_t port = 0) {
        InteractiveLoginIo io{LoginIo{console_, browser.launcher()}, PollClock{}};
        return rt::block_on(interactive_login(auth_server_, port, flow, token_, std::move(io)));
    }
    // The login through canned answers rather than the loopback server (which is not asked).
    Result<AuthTokens, LoginError> login_through(const std::shared_ptr<test::Canned>& canned,
                                                 LoginFlow flow, FakeBrowser& browser) {
        LoginIo io{console_, browser.launcher(), test::canned_transport(canned)};
        InteractiveLoginIo device_io{std::move(io), PollClock{}};
        return rt::block_on(interactive_login(auth_server_, 0, flow, token_, std::move(device_io)));
    }
    // PKCE login with a launcher that is not a FakeBrowser, for CrowdedBrowser or a hand-written
    // launcher.
    Result<AuthTokens, LoginError> login_with(BrowserLauncher launcher) {
        InteractiveLoginIo io{LoginIo{console_, std::move(launcher)}, PollClock{}};
        return rt::block_on(
            interactive_login(auth_server_, 0, LoginFlow::Pkce, token_, std::move(io)));
    }

    // server_ keeps every request across rows, so tests compare counts taken before and after a
    // login.
    std::vector<test::RecordedRequest> requests_for(const std::string& path) const {
        std::vector<test::RecordedRequest> out;
        for (auto& r : server_.requests()) {
            if (r.path() == path) out.push_back(r);
        }
        return out;
    }

    // `extra` is spliced before the closing brace and so must begin with a comma.
    void device_answers(std::string extra = "") {
        server_.respond("/device", {.body = R"({"device_code":"dc","user_code":"WDJB-MJHT",
                                     "verification_uri":"https://e.example/device",
                                     "expires_in":600,"interval":0)" +
                                            extra + "}"});
    }

    // The token endpoint answers the device polling with `answers` in turn (the last one
    // repeated) and the code exchange with kTokens.
    void token_answers(std::vector<ScriptedResponse> answers) {
        // Shared by every call of the handler; next counts polls, not exchanges.
        auto shared = std::make_shared<std::vector<ScriptedResponse>>(std::move(answers));
        auto next = std::make_shared<std::size_t>(0);
        server_.handle("/token", [shared, next](const test::RecordedRequest& r) {
            // Code exchanges begin with grant_type=authorization_code, the first form field
            // PkceLoginEndToEnd checks, and get kTokens without using up a poll answer.
            if (r.body.find("grant_type=authorization_code") == 0) return kTokens;
            // Answers are used in turn and the last repeats: with three answers, polls 0, 1 and 2
            // get them and poll 3 gets answers[2] again.
            std::size_t i = std::min(*next, shared->size() - 1);
            ++*next;
            return (*shared)[i];
        });
    }

    // Only an error code, with no description, so the expected texts end at the code, as in
    // "invalid_client".
    static ScriptedResponse oauth_error(const std::string& code) {
        return ScriptedResponse{.status = 400, .body = R"({"error":")" + code + "\"}"};
    }

    test::TestCa ca_;
    test::TrustTestCa trust_{ca_};
    test::HttpsServer server_{ca_};
    AuthServer auth_server_{"the client", server_.url(), std::nullopt};
    // Tests that run several rows assign a fresh capture here, so each row's output is checked on
    // its own.
    Console console_ = Console::capture();
    rt::CancellationToken token_;
};

// "phone" is advertised but not standard, so the requested scopes are the four standard ones in
// byte order.
TEST_F(LoginTest, PkceLoginEndToEnd) {
    discovery(false, R"(["openid","profile","phone","email","offline_access"])");
    server_.respond("/token", kTokens);
    FakeBrowser browser(send_back("the%20code"));
    auto tokens = login(LoginFlow::Pkce, browser);
    ASSERT_TRUE(tokens) << tokens.error().message();
    EXPECT_EQ(tokens->access_token.expose(), "the access");
    ASSERT_TRUE(tokens->refresh_token);
    EXPECT_EQ(tokens->refresh_token->refresh_token.expose(), "the refresh");

    ASSERT_EQ(browser.opened().size(), 1u);
    const std::string url = browser.opened()[0];
    // The prompt goes to stdout and carries the exact URL handed to the browser.
    EXPECT_EQ(console_.out_text(), "Login to KIV by going to: " + url + "\n");
    EXPECT_EQ(console_.err_text(), "");
    // rfind(prefix, 0) == 0 checks that the URL starts with the authorization endpoint and the
    // first three parameters in this order.
    ASSERT_EQ(
        url.rfind(server_.url("/authorize?response_type=code&client_id=the+client&state="), 0), 0u);
    auto params = query_params(url);
    EXPECT_EQ(params["state"].size(), 22u);
    EXPECT_EQ(params["code_challenge_method"], "S256");
    EXPECT_EQ(params["scope"], "email offline_access openid profile");
    const std::string redirect_uri = params["redirect_uri"];
    EXPECT_EQ(redirect_uri.rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_EQ(redirect_uri.back(), '/');
    // The redirect URI appears percent-encoded inside the authorization URL and decoded in params.
    EXPECT_NE(url.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);

    // The visit runs on its own thread and may record the page after the login has returned, hence
    // the wait.
    ASSERT_TRUE(browser.wait_for_pages(1));
    EXPECT_EQ(browser.pages()[0].status, 200);

    auto exchanges = requests_for("/token");
    ASSERT_EQ(exchanges.size(), 1u);
    const auto form = form_decode(exchanges[0].body);
    // The exchange form holds exactly five fields in this order.
    ASSERT_EQ(form.size(), 5u);
    EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
    EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"code", "the code"}));
    EXPECT_EQ(form[2].first, "code_verifier");
    // The verifier sent in the exchange, hashed with S256, equals the challenge sent in the
    // authorization URL.
    EXPECT_EQ(pkce_s256_challenge(form[2].second), params["code_challenge"]);
    EXPECT_EQ(form[3], (std::pair<std::string, std::string>{"client_id", "the client"}));
    EXPECT_EQ(form[4], (std::pair<std::string, std::string>{"redirect_uri", redirect_uri}));
    EXPECT_EQ(exchanges[0].header("Accept"), "application/json");
    // The client identifies itself only by client_id in the body, with no Authorization header.
    EXPECT_FALSE(exchanges[0].header("Authorization"));
}

// Any process on the machine, or any page open in the browser, can reach the redirect port
// before the browser comes back: none of them ends or holds up the login, and a redirect with
// another state (a stale or made-up one) gets the state page and is never exchanged.
TEST_F(LoginTest, PkceLoginSucceedsWhateverReachesThePortBeforeTheRedirect) {
    // Each row runs a whole login: what `sent` puts on an early connection, and what is then done
    // with that connection, before the real redirect arrives.
    discovery(false);
    server_.respond("/token", kTokens);
    // Closes drops the connection at once, StaysOpen leaves it idle, IsAnswered waits for the
    // listener's reply, IsRefused reads until the listener closes it.
    enum class Then { Closes, StaysOpen, IsAnswered, IsRefused };
    struct Row {
        std::string name;
        std::function<std::string(std::string state)> sent;  // given the login's state
        Then then;
        std::string err;
    };
    // A redirect with a stolen code and a state derived from the real one, which must never lead
    // to an exchange.
    const auto another_state = [](std::function<std::string(std::string)> change) {
        return [change](std::string state) {
            return "GET /?code=stolen&state=" + change(state) + " HTTP/1.1\r\n\r\n";
        };
    };
    const std::vector<Row> rows = {
        {"connect and close", [](std::string) { return ""; }, Then::Closes, ""},
        {"idle connection held open", [](std::string) { return ""; }, Then::StaysOpen, ""},
        {"another state, last byte", another_state([](std::string s) {
             // The changed character always differs from the original: 'A' becomes 'B', anything
             // else becomes 'A'.
             s.back() = s.back() == 'A' ? 'B' : 'A';
             return s;
         }),
         Then::IsAnswered, ""},
        {"another state, shorter",
         another_state([](std::string s) { return s.substr(0, s.size() - 1); }), Then::IsAnswered,
         ""},
        {"another state, longer", another_state([](std::string s) { return s + "A"; }),
         Then::IsAnswered, ""},
        {"oversized header",
         [](std::string) {
             // A 64 KiB Cookie header passes the header limit; the listener reports it on stderr
             // and closes without answering.
             return "GET / HTTP/1.1\r\nCookie: " + std::string(64 * 1024, 'c') + "\r\n\r\n";
         },
         Then::IsRefused, "Error serving connection: header limit exceeded\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh console per row, so err_text holds only this row's listener errors.
        Console console = Console::capture();
        console_ = console;
        // Exchanges counted before the login; the row must add exactly one, that of the real code.
        const auto exchanged = requests_for("/token").size();
        std::optional<std::string> answer;
        CrowdedBrowser browser(
            [&](std::uint16_t port, std::string state, CrowdedBrowser::Peers& peers) {
                peers.push_back(std::make_unique<test::RawPeer>(port));
                test::RawPeer& peer = *peers.back();
                const std::string sent = row.sent(state);
                if (!sent.empty()) {
                    EXPECT_TRUE(peer.send(sent));
                }
                switch (row.then) {
                    case Then::Closes:
                        // Destroying the peer drops its connection before the redirect is sent.
                        peers.clear();
                        break;
                    case Then::StaysOpen:
                        break;
                    case Then::IsAnswered:
                        // The wrong-state request is answered before the real redirect follows, so
                        // that answer is part of the check.
                        EXPECT_TRUE(peer.readable_within(5s));
                        break;
                    case Then::IsRefused:
                        answer = peer.read_until_closed();
                        break;
                }
            });
        auto tokens = login_with(browser.launcher());
        browser.join();
        ASSERT_TRUE(tokens) << tokens.error().message();
        EXPECT_EQ(tokens->access_token.expose(), "the access");
        ASSERT_TRUE(browser.page());
        EXPECT_EQ(browser.page()->status, 200);
        const auto codes = requests_for("/token");
        ASSERT_EQ(codes.size(), exchanged + 1);
        // The one exchange uses the real code, never "stolen".
        EXPECT_EQ(form_params(codes.back().body)["code"], "the code");
        if (row.then == Then::IsRefused) {
            EXPECT_EQ(answer, std::optional<std::string>(""));
        }
        // Peers still held are read until the listener closes them: answered ones hold the 400
        // state-mismatch page, the rest received nothing.
        for (const auto& received : browser.closed_by_listener()) {
            ASSERT_TRUE(received);
            if (row.then == Then::IsAnswered) {
                const std::string page = login_redirect_html(400, kRedirectStateMismatchMessage);
                EXPECT_NE(received->find(page), std::string::npos);
            } else {
                EXPECT_EQ(*received, "");
            }
        }
        EXPECT_EQ(console.err_text(), row.err);
    }
}

// A login cancelled while other connections are open (idle, answered and kept alive, halfway
// through a request) leaves none of them open: no descriptor stays behind per login.
TEST_F(LoginTest, PkceCancelledLoginLeavesNoAcceptedConnectionOpen) {
    // Three connections reach the listener: one idle, one answered and kept alive, and one stopped
    // halfway through its request line.
    discovery(false);
    std::uint16_t listening_port = 0;
    CrowdedBrowser browser(
        [&](std::uint16_t port, std::string, CrowdedBrowser::Peers& peers) {
            listening_port = port;
            for (int i = 0; i < 3; ++i) peers.push_back(std::make_unique<test::RawPeer>(port));
            EXPECT_TRUE(peers[1]->send("GET /favicon.ico HTTP/1.1\r\n\r\n"));
            EXPECT_TRUE(peers[1]->readable_within(5s));
            // The request stops inside the query, so the listener is still waiting for the rest
            // when cancelled.
            EXPECT_TRUE(peers[2]->send("GET /?code=c&sta"));
        },
        /*redirect=*/false);
    // The thread cancels through this copy, which ends the login that was handed token_.
    auto token = token_;
    std::size_t accepted = 0;
    std::thread canceller([&browser, &listening_port, &accepted, token] {
        if (!browser.wait_until_ready()) return;
        // Polls up to 500 times 10 ms, about 5 s, until three accepted sockets on the port are
        // seen, so cancellation comes only after the listener has taken all three connections.
        for (int i = 0; i < 500 && accepted < 3; ++i) {
            accepted = 0;
            for (const auto& s : test::sockets_bound_to(listening_port)) accepted += !s.listening;
            std::this_thread::sleep_for(10ms);
        }
        token.cancel();
    });
    auto tokens = login_with(browser.launcher());
    // Taken as soon as the login returns, while the browser still holds its peers open: no socket
    // of the listener, whether listening or accepted, may remain.
    const auto left = test::sockets_bound_to(listening_port);
    canceller.join();
    browser.release();
    browser.join();
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().message(), "The PKCE redirect listener was cancelled");
    EXPECT_EQ(accepted, 3u);
    EXPECT_TRUE(left.empty());
    // Each peer sees its connection closed by the listener, whatever state it was left in.
    for (const auto& received : browser.closed_by_listener()) EXPECT_TRUE(received);
    EXPECT_TRUE(requests_for("/token").empty());
    EXPECT_EQ(console_.err_text(), "");
}

TEST_F(LoginTest, PkceExchangeFailuresAndTokensWithoutRefresh) {
    // Rows cover an OAuth error, a redirect answer with an empty body and a success without a
    // refresh token; an empty message marks the success.
    discovery(false);
    struct Row {
        ScriptedResponse answer;
        std::string message;
        bool refresh = false;
    };
    const std::vector<Row> rows = {
        {ScriptedResponse{.status = 400,
                          .body = R"({"error":"invalid_grant","error_description":"code used"})"},
         "Failed to exchange authorization code for token: Server returned error response: "
         "invalid_grant: code used"},
        {ScriptedResponse{.status = 302, .body = "", .headers = {{"Location", "/elsewhere"}}},
         "Failed to exchange authorization code for token: Other error: server returned empty "
         "error response"},
        {ScriptedResponse{.body = R"({"access_token":"only","token_type":"Bearer"})"}, ""},
    };
    // The redirect row's Location must not be followed, which the check on /elsewhere after the
    // loop confirms.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        server_.respond("/token", row.answer);
        FakeBrowser browser(send_back(""));  // an empty code is exchanged as it is
        auto tokens = login(LoginFlow::Pkce, browser);
        if (row.message.empty()) {
            ASSERT_TRUE(tokens);
            EXPECT_EQ(tokens->access_token.expose(), "only");
            EXPECT_FALSE(tokens->refresh_token);
        } else {
            ASSERT_FALSE(tokens);
            EXPECT_EQ(tokens.error().message(), row.message);
        }
    }
    EXPECT_TRUE(requests_for("/elsewhere").empty());
    EXPECT_EQ(form_params(requests_for("/token").back().body)["code"], "");
}

// The launcher fails but its visit still runs, so the login completes after warning on stderr.
TEST_F(LoginTest, PkceWithoutBrowserWarnsAndStillCompletes) {
    discovery(false);
    server_.respond("/token", kTokens);
    // An empty configured scope set requests openid alone, whatever the document advertises.
    auth_server_.scopes = ScopeSet{};
    FakeBrowser browser(send_back("c"), /*fails=*/true);  // the user opens the URL by hand
    auto tokens = login(LoginFlow::Pkce, browser);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(console_.err_text(),
              "Failed to open URL in the default browser, please open it manually: no browser "
              "here\n");
    EXPECT_EQ(query_params(browser.opened()[0])["scope"], "openid");
}

// Another program on the port, on the loopback address or on every address: the same refusal on
// every system (BSD would let the loopback address bind beside the wildcard one).
TEST_F(LoginTest, PkcePortInUseFailsBeforeAnyOutput) {
    discovery(false);
    for (const auto& address :
         {boost::asio::ip::address_v4::loopback(), boost::asio::ip::address_v4::any()}) {
        SCOPED_TRACE(address.to_string());
        // Port 0 lets the system pick a free port, which this acceptor then holds while the login
        // is asked to listen on it.
        boost::asio::ip::tcp::acceptor taken(rt::io(), {address, 0});
        FakeBrowser browser(send_back("c"));
        auto tokens = login(LoginFlow::Pkce, browser, taken.local_endpoint().port());
        ASSERT_FALSE(tokens);
        EXPECT_EQ(tokens.error().message(),
                  "Failed to spawn redirect listener: Address already in use (os error " +
                      std::to_string(EADDRINUSE) + ")");
        // The failure comes before the prompt and before any browser launch.
        EXPECT_EQ(console_.out_text(), "");
        EXPECT_TRUE(browser.opened().empty());
    }
}

// An error redirect gets a 400 page but does not end the login; only the cancellation after that
// page does, and no code is exchanged.
TEST_F(LoginTest, PkceRefusedAtTheServerThenCancelled) {
    discovery(false);
    FakeBrowser browser([](std::map<std::string, std::string> p) {
        return std::optional<std::string>("/?error=access_denied&state=" + p["state"]);
    });
    auto token = token_;
    // Cancels only once the 400 page has arrived; on a 5 s timeout the thread leaves the token
    // alone.
    std::thread canceller([&browser, token] {
        if (browser.wait_for_pages(1)) token.cancel();
    });
    auto tokens = login(LoginFlow::Pkce, browser);
    canceller.join();
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().message(), "The PKCE redirect listener was cancelled");
    ASSERT_EQ(browser.pages().size(), 1u);
    EXPECT_EQ(browser.pages()[0].status, 400);
    EXPECT_TRUE(requests_for("/token").empty());
}

// A browser started by the login must not inherit the listening socket (it would keep the port
// for every later login) nor a connection; answers go out without waiting for an ACK.
TEST_F(LoginTest, PkceListenerSocketsAreCloseOnExec) {
    discovery(false);
    server_.respond("/token", kTokens);
    std::vector<test::BoundSocket> while_opening;
    std::vector<test::BoundSocket> accepted;
    int browser = -1;
    // The browser: connects, and sends its redirect only once the listener's side of the
    // connection has been looked at.
    BrowserLauncher inspecting = [&](const std::string& url) -> Status<BrowserError> {
        auto params = query_params(url);
        const std::string uri = params["redirect_uri"];
        const auto port = static_cast<std::uint16_t>(std::stoi(uri.substr(uri.rfind(':') + 1)));
        while_opening = test::sockets_bound_to(port);
        browser = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(browser, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            return err(BrowserError{"connect failed"});
        }
        for (int i = 0; i < 400 && accepted.empty(); ++i) {
            for (const auto& s : test::sockets_bound_to(port)) {
                if (!s.listening) accepted.push_back(s);
            }
            if (accepted.empty()) std::this_thread::sleep_for(5ms);
        }
        const std::string request =
            "GET " + *send_back("c")(params) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // MSG_NOSIGNAL turns a closed connection into a failed send instead of a SIGPIPE.
        if (::send(browser, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            return err(BrowserError{"send failed"});
        }
        return Unit{};
    };
    InteractiveLoginIo io{LoginIo{console_, inspecting}, PollClock{}};
    auto tokens =
        rt::block_on(interactive_login(auth_server_, 0, LoginFlow::Pkce, token_, std::move(io)));
    // Closed only after the login returns, so the listener has already answered on it.
    if (browser >= 0) ::close(browser);
    ASSERT_TRUE(tokens) << tokens.error().message();
    ASSERT_EQ(while_opening.size(), 1u);
    EXPECT_TRUE(while_opening[0].listening);
    EXPECT_TRUE(while_opening[0].close_on_exec);
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_TRUE(accepted[0].close_on_exec);
    EXPECT_TRUE(accepted[0].no_delay);
}

// A hostile authorization server chooses neither the browser's argument nor what the terminal
// is told to do: the page opened is an absolute http(s) URL (else verification_uri, else none)
// and the console line carries no control characters.
TEST_F(LoginTest, DeviceLoginOpensOnlyHttpUrlsAndPrintsNoControlCharacters) {
    const std::string plain_code = "WDJB-MJHT";
    const std::string hostile_code = R"j(\u001b[31mWDJB-MJHT\u009b\u001b[2J\u00e9\r)j";
    // Each case: the user code, extra device-answer fields, the URLs expected to be opened and the
    // exact console line.
    struct Case {
        std::string name;
        std::string user_code;
        std::string fields;
        std::vector<std::string> opened;
        std::string line;
    } cases[] = {
        {"an option as the complete URI",
         plain_code,
         R"j("verification_uri":"https://e.example/device",)j"
         R"j("verification_uri_complete":"--renderer-cmd-prefix=/tmp/evil",)j",
         {"https://e.example/device"},
         "Login to KIV by going to https://e.example/device and entering the code: WDJB-MJHT"},
        {"another scheme everywhere",
         plain_code,
         R"j("verification_uri":"file:///etc/passwd",)j"
         R"j("verification_uri_complete":"javascript:alert(1)",)j",
         {},
         "Login to KIV by going to file:///etc/passwd and entering the code: WDJB-MJHT"},
        {"escape sequences in the code and the complete URI",
         hostile_code,
         R"j("verification_uri":"https://e.example/device",)j"
         R"j("verification_uri_complete":"https://e.example/d\u001b[2J",)j",
         {"https://e.example/device"},
         "Login to KIV by going to https://e.example/device and entering the code: "
         "[31mWDJB-MJHT[2J\u00e9"},
        {"a code and a URI beyond 1 KiB",
         std::string(3000, 'W'),
         R"j("verification_uri":"https://e.example/)j" + std::string(3000, 'd') + R"j(",)j",
         {"https://e.example/" + std::string(3000, 'd')},
         "Login to KIV by going to https://e.example/" + std::string(1024 - 18, 'd') +
             "... and entering the code: " + std::string(1024, 'W') + "..."},
    };
    // Both the device request and the token poll must go out as JSON-accepting form posts.
    const HttpHeaders form_post{{"Accept", "application/json"},
                                {"Content-Type", "application/x-www-form-urlencoded"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        console_ = Console::capture();
        auto canned = std::make_shared<test::Canned>();
        // Answers in request order: discovery with a device endpoint, the device authorization,
        // then tokens on the first poll.
        canned->answers = {
            test::answer(200, server_.url(kWellKnown), discovery_document(true)),
            test::answer(200, server_.url("/device"),
                         R"j({"device_code":"dc","user_code":")j" + c.user_code + R"j(",)j" +
                             c.fields + R"j("expires_in":600,"interval":0})j"),
            test::answer(200, server_.url("/token"), kTokens.body)};
        FakeBrowser browser(send_back("unused"));
        auto tokens = login_through(canned, LoginFlow::Device, browser);
        ASSERT_TRUE(tokens) << tokens.error().message();
        // Only an absolute http(s) URL is opened, the complete URI first and then
        // verification_uri; the printed line still shows verification_uri even when its scheme is
        // not opened.
        EXPECT_EQ(browser.opened(), c.opened);
        EXPECT_EQ(console_.out_text(), c.line + "\n");
        // Whatever the answers held, the requests are the login's own.
        ASSERT_EQ(canned->requests.size(), 3u);
        EXPECT_EQ(canned->requests[0].url, server_.url(kWellKnown));
        const HttpRequest& device = canned->requests[1];
        EXPECT_EQ(device.url, server_.url("/device"));
        EXPECT_EQ(device.headers, form_post);
        // The document advertises no scopes and none are configured, so only openid is requested.
        EXPECT_EQ(device.body, "scope=openid&client_id=the+client");
        const HttpRequest& token = canned->requests[2];
        EXPECT_EQ(token.url, server_.url("/token"));
        EXPECT_EQ(token.headers, form_post);
        EXPECT_EQ(form_params(*token.body)["device_code"], "dc");
    }
    // Every request went through the canned transport.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(LoginTest, DeviceLoginEndToEnd) {
    // Advertising openid and email gives the device request "email openid".
    discovery(true, R"(["openid","email"])");
    // The complete URI is what the browser opens, while the console line shows the plain
    // verification_uri.
    device_answers(R"(,"verification_uri_complete":"https://e.example/device?code=WDJB-MJHT")");
    // Two pending answers and then tokens, so exactly three polls are made.
    token_answers(
        {oauth_error("authorization_pending"), oauth_error("authorization_pending"), kTokens});
    FakeBrowser browser(send_back("unused"));
    auto tokens = login(LoginFlow::Device, browser);
    ASSERT_TRUE(tokens) << tokens.error().message();
    EXPECT_EQ(tokens->access_token.expose(), "the access");
    EXPECT_EQ(tokens->refresh_token->refresh_token.expose(), "the refresh");
    EXPECT_EQ(console_.out_text(),
              "Login to KIV by going to https://e.example/device and entering the code: "
              "WDJB-MJHT\n");
    EXPECT_EQ(browser.opened(),
              std::vector<std::string>{"https://e.example/device?code=WDJB-MJHT"});
    auto device = requests_for("/device");
    ASSERT_EQ(device.size(), 1u);
    EXPECT_EQ(device[0].body, "scope=email+openid&client_id=the+client");
    EXPECT_EQ(device[0].header("Accept"), "application/json");
    auto polls = requests_for("/token");
    ASSERT_EQ(polls.size(), 3u);
    EXPECT_EQ(form_params(polls[0].body)["device_code"], "dc");
}

TEST_F(LoginTest, DeviceWithoutEndpoint) {
    discovery(false);
    server_.respond("/token", kTokens);
    {
        // The device flow fails right after discovery, opening nothing and sending no device
        // request.
        FakeBrowser browser(send_back("c"));
        auto tokens = login(LoginFlow::Device, browser);
        ASSERT_FALSE(tokens);
        EXPECT_EQ(tokens.error().message(), kUnsupported);
        EXPECT_TRUE(browser.opened().empty());
        EXPECT_EQ(server_.requests().size(), 1u);  // the discovery only
    }
    // Auto goes straight to the browser login, without a message.
    FakeBrowser browser(send_back("c"));
    auto tokens = login(LoginFlow::Auto, browser);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(console_.err_text(), "");
    EXPECT_EQ(browser.opened().size(), 1u);
}

TEST_F(LoginTest, AutoFallsBackToPkceUnlessRefused) {
    // Each row fails the device login at a different point; only access_denied ends the login, the
    // other failures switch to the browser login.
    discovery(true);
    struct Row {
        std::string name;
        ScriptedResponse device;
        ScriptedResponse poll;
        std::string device_error;
        bool falls_back;
    };
    const ScriptedResponse good_device{
        .body = R"({"device_code":"dc","user_code":"U","verification_uri":"https://e/d",
                    "expires_in":600,"interval":0})"};
    const std::vector<Row> rows = {
        {"refused request", oauth_error("invalid_client"), kTokens,
         "Failed to request a device authorization code: Server returned error response: "
         "invalid_client",
         true},
        {"expired code", good_device,
         ScriptedResponse{.status = 400, .body = R"({"error":"expired_token",
                                      "error_description":"This device code has expired."})"},
         "Failed to exchange the device code for an access token: Server returned error "
         "response: expired_token: This device code has expired.",
         true},
        {"access denied", good_device, oauth_error("access_denied"),
         "Failed to exchange the device code for an access token: Server returned error "
         "response: access_denied",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Console console = Console::capture();
        console_ = console;
        server_.respond("/device", row.device);
        // The single answer repeats for every poll, while the code exchange of the fallback gets
        // kTokens.
        token_answers({row.poll});
        FakeBrowser browser(send_back("c"));
        auto tokens = login(LoginFlow::Auto, browser);
        if (row.falls_back) {
            ASSERT_TRUE(tokens) << tokens.error().message();
            EXPECT_EQ(console.err_text(),
                      "Device authorization login failed, falling back to a PKCE browser login: " +
                          row.device_error + "\n");
            EXPECT_NE(console.out_text().find("Login to KIV by going to: "), std::string::npos);
        } else {
            ASSERT_FALSE(tokens);
            EXPECT_EQ(tokens.error().message(), row.device_error);
            EXPECT_EQ(console.err_text(), "");
            // No fallback: the browser opened only the device page, which has no complete URI
            // here.
            EXPECT_EQ(browser.opened(), std::vector<std::string>{"https://e/d"});
        }
    }
}

TEST_F(LoginTest, CancellationEndsTheDeviceLoginWithoutFallBack) {
    discovery(true);
    server_.respond(
        "/device", {.body = R"({"device_code":"dc","user_code":"U","verification_uri":"https://e/d",
                                 "expires_in":600,"interval":1})"});
    token_answers({oauth_error("authorization_pending")});
    for (auto flow : {LoginFlow::Device, LoginFlow::Auto}) {
        rt::CancellationToken token;
        token_ = token;
        const auto polled = requests_for("/token").size();
        // Cancels once this login's first poll reaches the server, measured from the count before
        // it.
        std::thread canceller([this, token, polled] {
            const auto polling = [this, polled] { return requests_for("/token").size() > polled; };
            if (server_.wait_until(polling, 5s)) token.cancel();
        });
        FakeBrowser browser(send_back("c"));
        auto tokens = login(flow, browser);
        canceller.join();
        ASSERT_FALSE(tokens);
        EXPECT_EQ(tokens.error().message(), "The device authorization login was cancelled");
        // Both flows end with the device message, so Auto does not fall back after a cancellation.
        EXPECT_EQ(browser.opened().size(), 1u);
    }
    // Cancelled while the page opens, before the polling starts: the prompt and the page, but no
    // token request.
    const auto polls = requests_for("/token").size();
    rt::CancellationToken cancelled;
    token_ = cancelled;
    std::vector<std::string> opened;
    // Cancels while the device page is being opened, before the first poll.
    BrowserLauncher cancelling = [&opened, cancelled](const std::string& url) {
        opened.push_back(url);
        cancelled.cancel();
        return Status<BrowserError>(Unit{});
    };
    InteractiveLoginIo io{LoginIo{console_, cancelling}, PollClock{}};
    auto tokens =
        rt::block_on(interactive_login(auth_server_, 0, LoginFlow::Auto, token_, std::move(io)));
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().message(), "The device authorization login was cancelled");
    EXPECT_EQ(requests_for("/token").size(), polls);
    EXPECT_EQ(opened, std::vector<std::string>{"https://e/d"});
}

// Ctrl-C before the login starts: no request, no prompt, in every flow.
TEST_F(LoginTest, AlreadyCancelledLoginSendsAndPrintsNothing) {
    discovery(true);
    // Cancelled before any login starts; the same token serves all three rows.
    token_.cancel();
    const std::vector<std::pair<LoginFlow, std::string>> rows = {
        {LoginFlow::Auto, "The device authorization login was cancelled"},
        {LoginFlow::Device, "The device authorization login was cancelled"},
        {LoginFlow::Pkce, "The PKCE redirect listener was cancelled"},
    };
    for (const auto& [flow, message] : rows) {
        SCOPED_TRACE(message);
        FakeBrowser browser(send_back("c"));
        auto tokens = login(flow, browser);
        ASSERT_FALSE(tokens);
        EXPECT_EQ(tokens.error().message(), message);
        EXPECT_TRUE(browser.opened().empty());
    }
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(console_.out_text(), "");
}

// A server that never answers holds no login: each request of a login ends when the login is
// cancelled, and its connection is closed.
TEST_F(LoginTest, CancellationEndsEachRequestAndClosesItsConnection) {
    // Each row makes one path answer only after 60 s and cancels once that path is reached.
    struct Row {
        std::string name;
        LoginFlow flow;
        std::string silent_path;
        std::string message;
    };
    const std::string device = "The device authorization login was cancelled";
    const std::string pkce = "The PKCE redirect listener was cancelled";
    const std::vector<Row> rows = {
        {"discovery, device flow", LoginFlow::Device, kWellKnown, device},
        {"discovery, browser flow", LoginFlow::Pkce, kWellKnown, pkce},
        {"device authorization", LoginFlow::Auto, "/device", device},
        {"device polling", LoginFlow::Device, "/token", device},
        {"code exchange", LoginFlow::Pkce, "/token", pkce},
    };
    // The delay outlasts the 5 s waits, so only cancellation can end the request.
    const ScriptedResponse silent{.delay = 60s};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Rescripted every row, since the previous row left one path silent.
        discovery(true);
        device_answers();
        token_answers({kTokens});
        server_.respond(row.silent_path, silent);
        const auto before = server_.abandoned();
        const auto asked = requests_for(row.silent_path).size();
        rt::CancellationToken token;
        token_ = token;
        std::thread canceller([this, token, &row, asked] {
            const auto reached = [&] { return requests_for(row.silent_path).size() > asked; };
            if (server_.wait_until(reached, 5s)) token.cancel();
        });
        FakeBrowser browser(send_back("c"));
        auto tokens = login(row.flow, browser);
        canceller.join();
        ASSERT_FALSE(tokens);
        EXPECT_EQ(tokens.error().message(), row.message);
        // abandoned() rising by exactly one shows that the silent request's connection was given
        // up.
        EXPECT_TRUE(server_.wait_until([&] { return server_.abandoned() == before + 1; }, 5s));
    }
}

TEST_F(LoginTest, DiscoveryFailureEndsTheLoginBeforeAnyOutput) {
    // The issuer differs from the server's own URL, so discovery is expected to fail.
    server_.respond(kWellKnown, {.body = R"({"issuer":"https://other.example/",
        "authorization_endpoint":"https://o/a","token_endpoint":"https://o/t",
        "jwks_uri":"https://o/j"})"});
    // Fetching the same document directly gives the expected error text for the login to match.
    auto expected =
        rt::block_on(fetch_discovery_document(http_transport(*HttpClient::build()), server_.url()));
    ASSERT_FALSE(expected);
    FakeBrowser browser(send_back("c"));
    auto tokens = login(LoginFlow::Auto, browser);
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().message(), expected.error().message());
    // The error is the Discovery variant, not one from the device or PKCE logins.
    EXPECT_NE(tokens.error().get_if<LoginError::Discovery>(), nullptr);
    EXPECT_EQ(console_.out_text(), "");
    EXPECT_EQ(console_.err_text(), "");
}

}  // namespace
}  // namespace kiv
