// One refresh-token request (discovery + token POST, as OAuthSession::refresh_access_token sends
// it) against the loopback HTTPS server, next to the floors a user would pick: libcurl with its CA
// cache on (one handle kept, each request still on a new connection with a full handshake), and
// Python's urllib with one shared SSL context (bench/urllib_peer.py, when a Python is given).
// Each is measured with the server's one-certificate CA file and with the system CA bundle
// (Debian's, with the test CA appended) as SSL_CERT_FILE, each with SSL_CERT_DIR unset and set
// to the system directory. One trust setting at a time, after a warm-up, so that what is timed is
// the steady state and not a switch of stores; within a round the three run in a random order.
// Prints what one refresh costs in connections, TLS handshakes and requests, and the medians and
// ratios.
//
// Usage: token_request_bench [--json] [runs] [python [urllib_peer.py]]   (default 200 runs; run
//        from the source tree or name the peer script)
#include <curl/curl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "auth/token_requests.hpp"
#include "net/form.hpp"
#include "oauth/form_post.hpp"
#include "rows.hpp"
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

// The libcurl floor: the same two exchanges on one kept handle, so that libcurl's CA cache (on
// the handle's own multi handle) holds the bundle; each still on a new connection with a full
// handshake. libcurl ignores SSL_CERT_DIR, and a CA directory would turn the cache off.
class CachedCurl {
  public:
    CachedCurl() : e_(curl_easy_init()) {}
    ~CachedCurl() { curl_easy_cleanup(e_); }
    CachedCurl(const CachedCurl&) = delete;
    CachedCurl& operator=(const CachedCurl&) = delete;

    bool pair(const std::string& ca_file, const std::string& discovery_url,
              const std::string& token_url, const std::string& form) {
        bool ok = e_ != nullptr;
        for (int step = 0; ok && step < 2; ++step) {
            curl_easy_setopt(e_, CURLOPT_URL,
                             step == 0 ? discovery_url.c_str() : token_url.c_str());
            curl_easy_setopt(e_, CURLOPT_CAINFO, ca_file.c_str());
            curl_easy_setopt(e_, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
            curl_easy_setopt(e_, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(e_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
            curl_easy_setopt(e_, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(e_, CURLOPT_FORBID_REUSE, 1L);
            curl_easy_setopt(e_, CURLOPT_SSL_SESSIONID_CACHE, 0L);
            curl_easy_setopt(e_, CURLOPT_WRITEFUNCTION, discard);
            if (step == 0) {
                curl_easy_setopt(e_, CURLOPT_HTTPGET, 1L);
            } else {
                curl_easy_setopt(e_, CURLOPT_POSTFIELDS, form.c_str());
            }
            long status = 0;
            ok = curl_easy_perform(e_) == CURLE_OK;
            curl_easy_getinfo(e_, CURLINFO_RESPONSE_CODE, &status);
            ok = ok && status == 200;
        }
        return ok;
    }

  private:
    CURL* e_;
};

// bench/urllib_peer.py in a process of its own, fed over a pipe.
class UrllibPeer {
  public:
    UrllibPeer(const std::string& python, const std::string& script) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl(python.c_str(), python.c_str(), script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~UrllibPeer() {
        if (to_) fclose(to_);
        if (from_) fclose(from_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    // Milliseconds of one GET + POST, or a negative number on failure. An empty cert_dir leaves
    // SSL_CERT_DIR unset in the peer.
    double pair(const std::string& ca_file, const std::string& cert_dir,
                const std::string& discovery, const std::string& token, const std::string& form) {
        if (!to_ || !from_) return -1;
        std::fprintf(to_, "%s %s %s %s %s\n", ca_file.c_str(),
                     cert_dir.empty() ? "-" : cert_dir.c_str(), discovery.c_str(), token.c_str(),
                     form.c_str());
        std::fflush(to_);
        char line[64];
        if (!std::fgets(line, sizeof line, from_)) return -1;
        return std::atof(line);
    }

  private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
    const bool json = kiv::bench::take_json_flag(argc, argv);
    const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    const std::string python = argc > 2 ? argv[2] : "";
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
        auth_server.client_id, kiv::SecretRefreshToken(std::string(60, 'r'))));

    // The trust settings: the test CA alone, or the system bundle with the test CA added; each
    // with SSL_CERT_DIR unset and set to the system directory.
    const std::string one_cert = ca.ca_file().string();
    const std::filesystem::path system_file = ca.ca_file().parent_path() / "system-bundle.pem";
    {
        std::ofstream out(system_file, std::ios::binary);
        out << slurp("/etc/ssl/certs/ca-certificates.crt") << "\n" << slurp(ca.ca_file());
    }
    struct Store {
        std::string name;
        std::string file, dir;
        std::vector<double> vs_urllib, vs_libcurl, refresh_ms, libcurl_ms, urllib_ms;
    };
    std::vector<Store> stores;
    for (const char* dir : {"", "/etc/ssl/certs"}) {  // Debian's hashed system directory
        const std::string dir_name = *dir ? ", SSL_CERT_DIR set" : ", SSL_CERT_DIR unset";
        stores.push_back({"one-certificate CA file" + dir_name, one_cert, dir, {}, {}, {}, {}, {}});
        stores.push_back(
            {"system CA bundle" + dir_name, system_file.string(), dir, {}, {}, {}, {}, {}});
    }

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
    if (!json) {
        std::printf("one refresh: %zu connections, %zu TLS handshakes, %zu requests\n",
                    server.connections() - c0, server.handshakes() - h0,
                    server.requests().size() - r0);
    }

    std::unique_ptr<UrllibPeer> peer;
    if (!python.empty()) {
        const std::string script = argc > 3 ? argv[3] : "bench/urllib_peer.py";
        peer = std::make_unique<UrllibPeer>(python, script);
    }
    const std::string discovery = server.url("/.well-known/openid-configuration");
    const std::string token = server.url("/token");
    CachedCurl curl;
    std::mt19937 shuffle_order{std::random_device{}()};
    for (auto& store : stores) {
        setenv("SSL_CERT_FILE", store.file.c_str(), 1);
        if (store.dir.empty()) {
            unsetenv("SSL_CERT_DIR");
        } else {
            setenv("SSL_CERT_DIR", store.dir.c_str(), 1);
        }
        double refresh = 0, bare = 0, py = 0;
        const std::vector<std::function<bool()>> contenders = {
            [&] {
                const auto t0 = Clock::now();
                const bool ok = refresh_once();
                refresh = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (!ok) std::fprintf(stderr, "refresh failed\n");
                return ok;
            },
            [&] {
                const auto t0 = Clock::now();
                const bool ok = curl.pair(store.file, discovery, token, form);
                bare = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (!ok) std::fprintf(stderr, "libcurl pair failed\n");
                return ok;
            },
            [&] {
                if (!peer) return true;
                py = peer->pair(store.file, store.dir, discovery, token, form);
                if (py <= 0) std::fprintf(stderr, "urllib peer failed\n");
                return py > 0;
            },
        };
        std::vector<std::size_t> order = {0, 1, 2};
        // Warm-up: every contender has read this store once before it is timed.
        for (int i = 0; i < 2; ++i) {
            for (const auto& run : contenders) {
                if (!run()) return 1;
            }
        }
        for (int i = 0; i < runs; ++i) {
            std::shuffle(order.begin(), order.end(), shuffle_order);
            for (const std::size_t k : order) {
                if (!contenders[k]()) return 1;
            }
            store.refresh_ms.push_back(refresh);
            store.libcurl_ms.push_back(bare);
            store.vs_libcurl.push_back(refresh / bare);
            if (peer) {
                store.urllib_ms.push_back(py);
                store.vs_urllib.push_back(refresh / py);
            }
        }
    }
    for (const auto& store : stores) {
        if (json) {
            kiv::bench::print_row("one refresh / urllib one context, " + store.name,
                                  store.vs_urllib);
            kiv::bench::print_row("one refresh / libcurl CA cache, " + store.name,
                                  store.vs_libcurl);
            continue;
        }
        std::printf(
            "%s, %d runs: median refresh %.3f ms, libcurl with CA cache %.3f ms (ratio %.2f)",
            store.name.c_str(), runs, median_ms(store.refresh_ms), median_ms(store.libcurl_ms),
            median_ms(store.vs_libcurl));
        if (!store.urllib_ms.empty()) {
            std::printf(", urllib one context %.3f ms (ratio %.2f)", median_ms(store.urllib_ms),
                        median_ms(store.vs_urllib));
        }
        std::printf("\n");
    }
    return 0;
}
