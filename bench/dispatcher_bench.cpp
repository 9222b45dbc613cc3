// The token dispatcher: fast-path calls per second with a valid token on 1, 2, 4 and 8 threads
// (each thread one caller loop), next to a pure-CPU control loop on as many threads in the same
// run, and the wall time of 1,000 concurrent callers through one refresh-token refresh against
// the loopback HTTPS server, next to one lone caller's refresh against the same server (the
// floor).
//
// Usage: dispatcher_bench [--json] [fast-path calls per thread] [refresh rounds]
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "auth/access_token.hpp"
#include "auth/dispatcher.hpp"
#include "rows.hpp"
#include "rt/task.hpp"
#include "support/https_server.hpp"
#include "support/test_ca.hpp"
#include "util/base64.hpp"

namespace {

using namespace std::chrono_literals;
using kiv::TokenDispatcher;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) { return kiv::bench::median_of(std::move(v)); }

class SlowRefresh final : public kiv::RefreshCallable {
  public:
    explicit SlowRefresh(std::atomic<int>* calls) : calls_(calls) {}
    boost::asio::awaitable<kiv::RefreshResult> operator()(kiv::AuthServer) const override {
        ++*calls_;
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer timer(ex);
        timer.expires_after(20ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_return kiv::bench::make_jwt(3600);
    }

  private:
    std::atomic<int>* calls_;
};

TokenDispatcher make_dispatcher(std::atomic<int>* calls, std::optional<std::string> token) {
    std::optional<kiv::SecretAccessToken> current;
    if (token) current.emplace(*token);
    kiv::RefreshFunction fn = std::make_shared<SlowRefresh>(calls);
    return TokenDispatcher::create(kiv::OAuthSession{kiv::ExternallyManaged{std::move(fn)},
                                                     std::move(current),
                                                     kiv::AuthServer{"cid", "https://i", {}}});
}

boost::asio::awaitable<void> fast_loop(TokenDispatcher d, int n, std::atomic<int>* failures) {
    for (int i = 0; i < n; ++i) {
        // This loop owns `d`, as the task of a token call owns its configuration.
        auto task = d.validate_or_refresh_borrowed(kiv::TokenWriteBack());
        auto r = co_await std::move(task);
        if (!r) ++*failures;
    }
}

// Calls per second over `threads` threads, each running one caller loop on its own strand.
double fast_path_rate(int threads, int calls_per_thread) {
    std::atomic<int> refreshes{0}, failures{0};
    TokenDispatcher d = make_dispatcher(&refreshes, kiv::bench::make_jwt(3600));
    boost::asio::io_context io(threads);
    for (int t = 0; t < threads; ++t) {
        auto loop = fast_loop(d, calls_per_thread, &failures);
        boost::asio::co_spawn(boost::asio::make_strand(io), std::move(loop), boost::asio::detached);
    }
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back([&io] { io.run(); });
    for (auto& th : pool) th.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failures || refreshes) std::fprintf(stderr, "unexpected failures or refreshes\n");
    return threads * double(calls_per_thread) / secs;
}

// The control: a loop of pure arithmetic per thread, sized like one fast-path call per step;
// steps per second over all threads. It shows what the machine's cores give in this run.
double cpu_control_rate(int threads, int steps_per_thread) {
    std::atomic<std::uint64_t> sink{0};
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::uint64_t x = 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(t);
            for (int i = 0; i < steps_per_thread; ++i) {
                for (int k = 0; k < 200; ++k) {
                    x = x * 6364136223846793005ull + 1442695040888963407ull;
                    x ^= x >> 29;
                }
            }
            sink += x;
        });
    }
    for (auto& th : pool) th.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (sink == 1) std::fprintf(stderr, "\n");
    return threads * double(steps_per_thread) / secs;
}

// The same number of bare access-token checks per thread, without the dispatcher: the part of
// a fast-path call that is not locking (the session's check and the copy of its token).
double bare_check_rate(int threads, int calls_per_thread) {
    const kiv::OAuthSession session{kiv::RefreshToken{},
                                    kiv::SecretAccessToken(kiv::bench::make_jwt(3600)),
                                    kiv::AuthServer{"cid", "https://i", {}}};
    std::atomic<int> failures{0};
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < calls_per_thread; ++i) {
                if (!kiv::validate_access_token(session)) ++failures;
            }
        });
    }
    for (auto& th : pool) th.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failures) std::fprintf(stderr, "unexpected failures\n");
    return threads * double(calls_per_thread) / secs;
}

// Wall time until every one of `callers` tasks has its token, starting from an expired token
// with a refresh-token grant against `server`; `requests` gets the requests the server saw.
// With `valid`, the stored token is still valid: no refresh, only the cost of the callers.
double refresh_wall_ms(int callers, const kiv::test::HttpsServer& server, std::size_t* requests,
                       bool valid = false) {
    std::size_t before = server.requests().size();
    TokenDispatcher d = TokenDispatcher::create(
        kiv::OAuthSession{kiv::RefreshToken{kiv::SecretRefreshToken(std::string(60, 'r'))},
                          kiv::SecretAccessToken(kiv::bench::make_jwt(valid ? 3600 : -3600)),
                          kiv::AuthServer{"bench-client", server.url(), std::nullopt}});
    std::atomic<int> left{callers}, failed{0};
    std::promise<void> done;
    auto t0 = Clock::now();
    for (int i = 0; i < callers; ++i) {
        auto task = d.validate_or_refresh(kiv::TokenWriteBack());
        kiv::rt::spawn(
            std::move(task),
            [&](kiv::rt::TaskResult<kiv::Result<kiv::SecretAccessToken, kiv::TokenError>> r) {
                if (!r.has_value() || !r.value()) ++failed;
                if (--left == 0) done.set_value();
            });
    }
    done.get_future().wait();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (failed) std::fprintf(stderr, "%d callers failed\n", failed.load());
    *requests = server.requests().size() - before;
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const bool json = kiv::bench::take_json_flag(argc, argv);
    const int calls = argc > 1 ? std::atoi(argv[1]) : 200000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
    const std::vector<int> thread_counts = {1, 2, 4, 8};
    const int scaling_rounds = 5;
    // [round][i]: fast path, control and bare check at thread_counts[i], interleaved in each round.
    std::vector<std::vector<double>> fast(scaling_rounds), control(scaling_rounds),
        bare(scaling_rounds);
    // The three in an order drawn anew each time, so that none always runs after the same one.
    std::mt19937 random_order(std::random_device{}());
    for (int r = 0; r < scaling_rounds; ++r) {
        for (int threads : thread_counts) {
            std::array<int, 3> order = {0, 1, 2};
            std::shuffle(order.begin(), order.end(), random_order);
            double rates[3];
            for (int which : order) {
                rates[which] = which == 0   ? fast_path_rate(threads, calls)
                               : which == 1 ? cpu_control_rate(threads, calls)
                                            : bare_check_rate(threads, calls);
            }
            fast[r].push_back(rates[0]);
            control[r].push_back(rates[1]);
            bare[r].push_back(rates[2]);
        }
    }
    auto ratios = [&](const std::vector<std::vector<double>>& v, std::size_t i) {
        std::vector<double> out;
        for (const auto& round : v) out.push_back(round[i] / round[0]);
        return out;
    };
    if (!json) std::printf("fast path (valid token, %d calls per thread):\n", calls);
    for (std::size_t i = 0; i < thread_counts.size(); ++i) {
        const int n = thread_counts[i];
        std::vector<double> rate, ctl;
        for (int r = 0; r < scaling_rounds; ++r) {
            rate.push_back(fast[r][i]);
            ctl.push_back(control[r][i]);
        }
        if (json) {
            if (i == 0) {
                std::vector<double> one;
                for (int r = 0; r < scaling_rounds; ++r) one.push_back(bare[r][0] / fast[r][0]);
                kiv::bench::print_row(
                    "C++ fast path, 1 thread: calls/s of bare token check / "
                    "of fast path",
                    one);
                continue;
            }
            const std::string t = std::to_string(n) + " threads vs 1";
            kiv::bench::print_row("C++ fast path, " + t, ratios(fast, i));
            kiv::bench::print_row("  CPU control, " + t, ratios(control, i));
            kiv::bench::print_row("  bare token check, " + t, ratios(bare, i));
            if (n == thread_counts.back()) {
                // Per round: how much of what the cores gave the control the fast path kept.
                std::vector<double> kept;
                for (int r = 0; r < scaling_rounds; ++r) {
                    kept.push_back((fast[r][i] / fast[r][0]) / (control[r][i] / control[r][0]));
                }
                kiv::bench::print_row("C++ fast path's scaling, " + t + " / CPU control's", kept);
            }
        } else {
            std::printf(
                "  %d thread(s): %.0f calls/s (x%.2f of one thread); CPU control x%.2f; "
                "bare token check x%.2f\n",
                n, median(rate), median(ratios(fast, i)), median(ratios(control, i)),
                median(ratios(bare, i)));
        }
    }

    kiv::test::TestCa ca;
    kiv::test::TrustTestCa trust(ca);
    kiv::test::HttpsServer server(ca);
    server.respond("/.well-known/openid-configuration",
                   {.body = R"({"issuer":")" + server.url() + R"(","authorization_endpoint":")" +
                            server.url("/authorize") + R"(","token_endpoint":")" +
                            server.url("/token") + R"(","jwks_uri":")" + server.url("/jwks") +
                            R"(","scopes_supported":["openid","offline_access"]})"});
    server.respond("/token", {.body = R"({"access_token":")" + kiv::bench::make_jwt(3600) +
                                      R"(","token_type":"Bearer","expires_in":3600})"});

    std::vector<double> lone, crowd, no_refresh, crowd_ratio;
    std::size_t lone_requests = 0, crowd_requests = 0, n = 0;
    for (int r = 0; r < rounds; ++r) {
        // Interleaved so that both see the same machine load.
        lone.push_back(refresh_wall_ms(1, server, &n));
        lone_requests += n;
        crowd.push_back(refresh_wall_ms(1000, server, &n));
        crowd_requests += n;
        no_refresh.push_back(refresh_wall_ms(1000, server, &n, true));
        crowd_ratio.push_back(crowd.back() / lone.back());
    }
    if (json) {
        kiv::bench::print_row("1,000 callers through one refresh / one lone refresh", crowd_ratio);
        return 0;
    }
    double l = median(lone), k = median(crowd);
    std::printf(
        "one refresh over HTTPS, median of %d rounds: lone caller %.3f ms (%zu requests), "
        "1000 callers %.3f ms (%zu requests), ratio %.2f\n",
        rounds, l, lone_requests, k, crowd_requests, k / l);
    std::printf("1000 callers with a valid token (no refresh): %.3f ms\n", median(no_refresh));
}
