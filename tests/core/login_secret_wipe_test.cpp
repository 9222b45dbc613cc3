// The logins' own secrets (the device code, the authorization code, the PKCE verifier) do not
// outlive their use in memory the product hands back to the allocator.
//
// The verifier is drawn from OpenSSL's generator: a generator that answers every request of its
// size with fixed bytes makes it known before the login starts.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "login/interactive_login.hpp"
#include "net/form.hpp"
#include "oauth/pkce.hpp"
#include "rt/task.hpp"
#include "support/freed_memory_probe.hpp"
#include "support/https_server.hpp"
#include "support/loopback_http.hpp"
#include "support/test_ca.hpp"
#include "support/test_util.hpp"

namespace kiv {
namespace {

constexpr int kVerifierBytes = 32;

int fixed_verifier_bytes(unsigned char* buf, int num) {
    if (num != kVerifierBytes) return RAND_OpenSSL()->bytes(buf, num);
    for (int i = 0; i < num; ++i) buf[i] = static_cast<unsigned char>(0x3c + 7 * i);
    return 1;
}

// Installs the generator for the scope.
class FixedVerifier {
  public:
    FixedVerifier() : method_(*RAND_OpenSSL()) {
        method_.bytes = fixed_verifier_bytes;
        RAND_set_rand_method(&method_);
    }
    ~FixedVerifier() { RAND_set_rand_method(RAND_OpenSSL()); }
    FixedVerifier(const FixedVerifier&) = delete;
    FixedVerifier& operator=(const FixedVerifier&) = delete;

  private:
    RAND_METHOD method_;
};

// A browser that follows the authorization URL back to the listener with `code`, on a thread
// the probe ignores (its copies of the code are the test's, not the product's).
class RedirectingBrowser {
  public:
    explicit RedirectingBrowser(std::string target_prefix) : prefix_(std::move(target_prefix)) {}
    ~RedirectingBrowser() {
        std::lock_guard lock(mutex_);
        for (auto& t : threads_) t.join();
    }
    BrowserLauncher launcher() {
        return [this](const std::string& url) -> Status<BrowserError> {
            std::lock_guard lock(mutex_);
            threads_.emplace_back([this, url] { visit(url); });
            return Unit{};
        };
    }

  private:
    void visit(std::string url) {
        test::FreedMemoryProbe::ignore_this_thread();
        std::map<std::string, std::string> params;
        for (auto& [k, v] : form_decode(url.substr(url.find('?') + 1))) params[k] = v;
        if (!params.count("redirect_uri")) return;
        const std::string& uri = params["redirect_uri"];
        const auto port = static_cast<std::uint16_t>(std::stoi(uri.substr(uri.rfind(':') + 1)));
        test::LoopbackHttp connection(port);
        connection.get(prefix_ + "&state=" + params["state"]);
        connection.close();
    }

    std::string prefix_;
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

TEST(LoginSecretWipe, DeviceAndBrowserLoginsLeaveNoCodeOrVerifierInFreedMemory) {
    test::TestCa ca;
    test::TrustTestCa trust{ca};
    test::HttpsServer server{ca};
    // Made at run time, so that no constant holds them, and too long for a string's own storage.
    const std::string pid = std::to_string(::getpid());
    const std::string device_code = "device-code-" + pid + "-5f4e3d2c1b0a99887766";
    const std::string auth_code = "auth-code-" + pid + "-0a1b2c3d4e5f60718293";
    const FixedVerifier fixed;
    const std::string verifier = make_pkce_challenge().verifier;

    server.respond(
        "/.well-known/openid-configuration",
        {.body = R"({"issuer":")" + server.url() + R"(","authorization_endpoint":")" +
                 server.url("/authorize") + R"(","token_endpoint":")" + server.url("/token") +
                 R"(","device_authorization_endpoint":")" + server.url("/device") +
                 R"(","jwks_uri":")" + server.url("/jwks") + "\"}"});
    server.respond("/device", {.body = R"({"device_code":")" + device_code +
                                       R"(","user_code":"WDJB-MJHT","verification_uri":)"
                                       R"("https://e.example/device","expires_in":600,)"
                                       R"("interval":0})"});
    auto polls = std::make_shared<int>(0);
    server.handle("/token", [polls](const test::RecordedRequest& r) {
        if (r.body.find("device_code") != std::string::npos && ++*polls == 1) {
            return test::ScriptedResponse{.status = 400,
                                          .body = R"({"error":"authorization_pending"})"};
        }
        return test::ScriptedResponse{.body =
                                          R"({"access_token":"the access","token_type":"Bearer"})"};
    });
    const AuthServer auth_server{"the client", server.url(), std::nullopt};
    const std::vector<std::string> markers = {device_code, auth_code, verifier};
    std::string device_report;
    std::string browser_report;
    {
        RedirectingBrowser browser("/?code=" + auth_code);
        Console console = Console::capture();
        for (LoginFlow flow : {LoginFlow::Device, LoginFlow::Pkce}) {
            test::FreedMemoryProbe probe(markers);
            {
                InteractiveLoginIo io{LoginIo{console, browser.launcher()}, PollClock{}};
                auto tokens = rt::block_on(interactive_login(
                    auth_server, 0, flow, rt::CancellationToken{}, std::move(io)));
                ASSERT_TRUE(tokens) << tokens.error().message();
                EXPECT_EQ(tokens->access_token.expose(), "the access");
            }
            (flow == LoginFlow::Device ? device_report : browser_report) = probe.report();
        }
    }
    EXPECT_EQ(device_report, "") << "device login";
    EXPECT_EQ(browser_report, "") << "browser login";

    // The markers did reach the server, so the search looked for what was sent.
    std::map<std::string, std::size_t> sent;
    for (const auto& r : server.requests()) {
        for (const auto& [name, value] : form_decode(r.body)) {
            if (value == device_code || value == auth_code || value == verifier) ++sent[name];
        }
    }
    EXPECT_EQ(sent["device_code"], 2u);
    EXPECT_EQ(sent["code"], 1u);
    EXPECT_EQ(sent["code_verifier"], 1u);
}

}  // namespace
}  // namespace kiv
