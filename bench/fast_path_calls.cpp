// A driver for counting instructions per fast-path call: N token calls with a valid token on
// one thread, one after the other, through the dispatcher. Run it under callgrind twice with two
// values of N; the difference of the totals over the difference of N is the cost of one call.
//
// Usage: valgrind --tool=callgrind fast_path_calls N
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "auth/dispatcher.hpp"
#include "rows.hpp"
#include "util/base64.hpp"

namespace {

boost::asio::awaitable<void> calls(kiv::TokenDispatcher d, int n, int* failures) {
    for (int i = 0; i < n; ++i) {
        auto task = d.validate_or_refresh_borrowed(kiv::TokenWriteBack());
        auto r = co_await std::move(task);
        if (!r) ++*failures;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
    kiv::TokenDispatcher d = kiv::TokenDispatcher::create(
        kiv::OAuthSession{kiv::RefreshToken{kiv::SecretRefreshToken(std::string(60, 'r'))},
                          kiv::SecretAccessToken(kiv::bench::make_jwt(3600)),
                          kiv::AuthServer{"cid", "https://i", {}}});
    int failures = 0;
    boost::asio::io_context io(1);
    auto loop = calls(d, n, &failures);
    boost::asio::co_spawn(io, std::move(loop), boost::asio::detached);
    io.run();
    std::printf("%d calls, %d failed\n", n, failures);
    return failures == 0 ? 0 : 1;
}
