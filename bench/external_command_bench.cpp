// Cost of one external-command token request for a trivial command, against spawning the same
// command with posix_spawnp and waiting for it, in the same run (interleaved, medians).
//
//   build/bench/external_command_bench [runs]     (default 400 runs of each)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "auth/external_command.hpp"
#include "rt/task.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kProgram = "echo";
const char* const kArg = "bench-token";

// One token request, timed inside the runtime as a task awaiting the refresh function would.
boost::asio::awaitable<double> timed_request(kiv::RefreshFunction f) {
    kiv::AuthServer server;
    auto start = Clock::now();
    auto request = (*f)(std::move(server));
    auto result = co_await std::move(request);
    auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!result || *result != kArg) {
        std::fprintf(stderr, "unexpected result: %s\n",
                     result ? result->c_str() : result.error().message.c_str());
        std::exit(1);
    }
    co_return elapsed;
}

// The bare minimum: posix_spawnp with standard output to /dev/null, then waitpid.
double timed_spawn_wait() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string program = kProgram, arg = kArg;
    char* argv[] = {program.data(), arg.data(), nullptr};
    auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, kProgram, &actions, nullptr, argv, environ) != 0) std::exit(1);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    return elapsed;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 400;
    auto f = kiv::make_external_command_refresh_function({kProgram, {kArg}, 30});
    std::vector<double> request, spawn;
    for (int i = 0; i < 20; ++i) {  // warm-up: runtime threads, page cache, allocator
        (void)kiv::rt::block_on(timed_request(f));
        (void)timed_spawn_wait();
    }
    for (int i = 0; i < runs; ++i) {
        request.push_back(kiv::rt::block_on(timed_request(f)));
        spawn.push_back(timed_spawn_wait());
    }
    double mr = median(request), ms = median(spawn);
    std::printf("command: %s %s, %d runs each, interleaved\n", kProgram, kArg, runs);
    std::printf("token request   median %8.1f us  p90 %8.1f us\n", mr, percentile(request, 0.9));
    std::printf("spawn + wait    median %8.1f us  p90 %8.1f us\n", ms, percentile(spawn, 0.9));
    std::printf("ratio (request / spawn+wait): %.2f\n", mr / ms);
    return 0;
}
