// One refresh-token request (discovery + token POST, as OAuthSession::refresh_access_token sends
// it) against the loopback HTTPS server, next to the floor: a bare libcurl GET + POST pair on
// new connections to the same server. Prints what one refresh costs in connections, TLS
// handshakes and requests, the median wall time of each, and their ratio.
//
// Usage: token_request_bench [runs]   (default 200)
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "auth/token_requests.hpp"
#include "net/form.hpp"
#include "rt/task.hpp"
#include "support/https_server.hpp"
#include "support/test_ca.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// The floor: the same two exchanges with nothing but libcurl, each on a new connection.
bool bare_pair(const std::string& ca_file, const std::string& discovery_url,
               const std::string& token_url, const std::string& form) {
    bool ok = true;
    for (int step = 0; step < 2; ++step) {
        CURL* e = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_URL, step == 0 ? discovery_url.c_str() : token_url.c_str());
        curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
        if (step == 1) curl_easy_setopt(e, CURLOPT_POSTFIELDS, form.c_str());
        long status = 0;
        ok = ok && curl_easy_perform(e) == CURLE_OK;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        ok = ok && status == 200;
        curl_easy_cleanup(e);
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    kiv::test::TestCa ca;
    kiv::test::TrustTestCa trust(ca);
    kiv::test::HttpsServer server(ca);
    server.respond("/.well-known/openid-configuration",
                   {.body = R"({"issuer":")" + server.url() + R"(","authorization_endpoint":")" +
                            server.url("/authorize") + R"(","token_endpoint":")" +
                            server.url("/token") + R"(","jwks_uri":")" + server.url("/jwks") +
                            R"(","scopes_supported":["openid","offline_access"]})"});
    server.respond("/token", {.body = R"({"access_token":")" + std::string(900, 'a') +
                                      R"(","refresh_token":")" + std::string(60, 'r') +
                                      R"(","token_type":"Bearer","expires_in":3600})"});
    const kiv::AuthServer auth_server{"bench-client", server.url(), kiv::ScopeSet{"openid"}};
    const std::string form = kiv::form_encode(kiv::refresh_token_form(
        kiv::RefreshToken{kiv::SecretRefreshToken(std::string(60, 'r'))}, auth_server));

    auto refresh_once = [&] {
        kiv::OAuthSession session{kiv::RefreshToken{kiv::SecretRefreshToken(std::string(60, 'r'))},
                                  std::nullopt, auth_server};
        auto result = kiv::rt::block_on(session.refresh_access_token());
        return static_cast<bool>(result);
    };

    // What one refresh costs on the wire.
    if (!refresh_once()) {
        std::fprintf(stderr, "refresh failed\n");
        return 1;
    }
    const std::size_t c0 = server.connections(), h0 = server.handshakes(),
                      r0 = server.requests().size();
    refresh_once();
    std::printf("one refresh: %zu connections, %zu TLS handshakes, %zu requests\n",
                server.connections() - c0, server.handshakes() - h0, server.requests().size() - r0);

    std::vector<double> refresh_ms, pair_ms;
    for (int i = 0; i < runs; ++i) {
        // Interleaved so that both see the same machine load.
        auto t0 = Clock::now();
        if (!refresh_once()) return 1;
        auto t1 = Clock::now();
        if (!bare_pair(ca.ca_file().string(), server.url("/.well-known/openid-configuration"),
                       server.url("/token"), form)) {
            std::fprintf(stderr, "bare pair failed\n");
            return 1;
        }
        auto t2 = Clock::now();
        refresh_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        pair_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    const double refresh = median_ms(refresh_ms), pair = median_ms(pair_ms);
    std::printf(
        "runs: %d\nmedian refresh: %.3f ms\nmedian bare libcurl GET+POST: %.3f ms\n"
        "ratio: %.2f\n",
        runs, refresh, pair, refresh / pair);
    return 0;
}
