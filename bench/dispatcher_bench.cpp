// The token dispatcher: fast-path calls per second with a valid token on 1, 2, 4 and 8 threads,
// and the wall time of 1,000 concurrent callers through one refresh against one lone refresh of
// the same refresh function (a fixed 20 ms latency, standing in for a token endpoint).
#include <stdlib.h>

#include <algorithm>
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
#include <string>
#include <thread>
#include <vector>

#include "auth/dispatcher.hpp"
#include "rt/task.hpp"
#include "util/base64.hpp"

namespace {

using namespace std::chrono_literals;
using kiv::TokenDispatcher;
using Clock = std::chrono::steady_clock;

std::string make_jwt(std::int64_t offset) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return kiv::base64url_encode_nopad(R"({"alg":"RS256","typ":"JWT"})") + "." +
           kiv::base64url_encode_nopad(R"({"sub":"bench-user","aud":"api","exp":)" +
                                       std::to_string(now + offset) + "}") +
           "." + std::string(342, 's');
}

class SlowRefresh final : public kiv::RefreshCallable {
  public:
    explicit SlowRefresh(std::atomic<int>* calls) : calls_(calls) {}
    boost::asio::awaitable<kiv::RefreshResult> operator()(kiv::AuthServer) const override {
        ++*calls_;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(20ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_return make_jwt(3600);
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

kiv::ConfigurationSource builder_source() {
    return kiv::ConfigurationSource{kiv::ConfigurationSource::Builder{}};
}

boost::asio::awaitable<void> fast_loop(TokenDispatcher d, int n, std::atomic<int>* failures) {
    for (int i = 0; i < n; ++i) {
        auto task = d.validate_or_refresh(builder_source(), "default");
        auto r = co_await std::move(task);
        if (!r) ++*failures;
    }
}

// Calls per second over `threads` threads, each running one caller loop on its own strand.
double fast_path_rate(int threads, int calls_per_thread) {
    std::atomic<int> refreshes{0}, failures{0};
    TokenDispatcher d = make_dispatcher(&refreshes, make_jwt(3600));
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

// Wall time until every one of `callers` tasks has its token, starting from an expired token.
double refresh_wall_ms(int callers, int* refresh_calls) {
    std::atomic<int> refreshes{0};
    TokenDispatcher d = make_dispatcher(&refreshes, make_jwt(-3600));
    std::atomic<int> left{callers};
    std::promise<void> done;
    auto t0 = Clock::now();
    for (int i = 0; i < callers; ++i) {
        auto task = d.validate_or_refresh(builder_source(), "default");
        kiv::rt::spawn(std::move(task), [&](auto) {
            if (--left == 0) done.set_value();
        });
    }
    done.get_future().wait();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    *refresh_calls = refreshes;
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 200000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
    std::printf("fast path (valid token, %d calls per thread):\n", calls);
    double base = 0;
    for (int threads : {1, 2, 4, 8}) {
        std::vector<double> rates;
        for (int r = 0; r < 3; ++r) rates.push_back(fast_path_rate(threads, calls));
        double rate = median(rates);
        if (threads == 1) base = rate;
        std::printf("  %d thread(s): %.0f calls/s (x%.2f of one thread)\n", threads, rate,
                    rate / base);
    }

    std::vector<double> lone, crowd;
    int lone_calls = 0, crowd_calls = 0, c = 0;
    for (int r = 0; r < rounds; ++r) {
        lone.push_back(refresh_wall_ms(1, &c));
        lone_calls += c;
        crowd.push_back(refresh_wall_ms(1000, &c));
        crowd_calls += c;
    }
    double l = median(lone), k = median(crowd);
    std::printf(
        "one refresh, median of %d rounds: lone caller %.2f ms (%d refreshes), 1000 "
        "callers %.2f ms (%d refreshes), ratio %.3f\n",
        rounds, l, lone_calls, k, crowd_calls, k / l);
}
