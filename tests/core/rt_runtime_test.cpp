/*
 * Tests the task runtime. It spawns coroutines with completion callbacks, runs them to the end
 * from plain threads with block_on, cancels them by dropping their handles, moves blocking work
 * onto blocking_pool, and shuts the runtime down. Completions run on worker threads, so promises
 * and futures carry results back to the test thread. A test learns where code runs by asking the
 * executor for its strand target. Shutdown is final, so it is tested in a process of its own.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/test_util.hpp"

namespace kiv::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Suspends on a 1 ms timer before returning, so the result comes after at least one real
// suspension and resumption: add_after_yield(2, 3) gives 5.
asio::awaitable<int> add_after_yield(int a, int b) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return a + b;
}

asio::awaitable<int> throw_invariant() {
    invariant_violated("test invariant");
    co_return 0;
}

// True only when the executor wraps a strand over an io_context executor and this thread is
// running inside it. Any other executor type makes target() return null, which gives false.
bool in_strand(const asio::any_io_executor& ex) {
    auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
    return strand != nullptr && strand->running_in_this_thread();
}

// Sets a flag when destroyed: shows that a dropped task's frame unwinds.
struct Flag {
    // Shared, so the test can still read the flag after the coroutine frame that holds Flag is
    // destroyed.
    std::shared_ptr<std::atomic<bool>> set;
    ~Flag() {
        if (set) *set = true;
    }
};

asio::awaitable<int> sleep_long(std::shared_ptr<std::atomic<bool>> started,
                                std::shared_ptr<std::atomic<bool>> unwound) {
    // Made before the first suspension, so destroying the frame at any later co_await sets
    // unwound.
    Flag flag{unwound};
    auto ex = co_await asio::this_coro::executor;
    // The one-hour timer means the task only ends by being dropped. started is set just before it
    // suspends.
    asio::steady_timer timer(ex, 1h);
    *started = true;
    co_await timer.async_wait(asio::use_awaitable);
    co_return 1;
}

TEST(RtRuntime, SpawnAndBlockOnDeliverValueOrException) {
    std::promise<int> done;
    // spawn returns at once and the completion runs on another thread, so a promise carries the
    // value back.
    spawn(add_after_yield(2, 3), [&done](TaskResult<int> r) { done.set_value(r.value()); });
    EXPECT_EQ(done.get_future().get(), 5);

    EXPECT_EQ(block_on(add_after_yield(40, 2)), 42);
    EXPECT_THROW(block_on(throw_invariant()), InvariantViolation);
}

TEST(RtRuntime, CompletionRunsOnTheTaskStrand) {
    std::promise<bool> on_strand;
    TaskHandle* handle_ptr = nullptr;
    std::promise<void> handle_ready;
    // The completion may run before spawn returns and handle_ptr is assigned. Waiting on
    // handle_ready keeps it from reading a null pointer.
    auto handle = spawn(add_after_yield(1, 1), [&](TaskResult<int>) {
        handle_ready.get_future().wait();
        on_strand.set_value(in_strand(handle_ptr->executor()) && on_worker_thread());
    });
    handle_ptr = &handle;
    handle_ready.set_value();
    EXPECT_TRUE(on_strand.get_future().get());
}

TEST(RtRuntime, DropCancelsAPendingTaskAndUnwindsIt) {
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto unwound = std::make_shared<std::atomic<bool>>(false);
    std::promise<TaskResult<int>> done;
    auto handle = spawn(sleep_long(started, unwound),
                        [&done](TaskResult<int> r) { done.set_value(std::move(r)); });
    while (!*started) std::this_thread::sleep_for(1ms);
    handle.drop();
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto r = future.get();
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(r.cancelled());
    EXPECT_TRUE(*unwound);
}

TEST(RtRuntime, DropBeforeTheFirstSuspensionAndAfterTheEnd) {
    // Dropped at once: the task sees the drop at its first co_await.
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto unwound = std::make_shared<std::atomic<bool>>(false);
    std::promise<TaskResult<int>> done;
    auto handle = spawn(sleep_long(started, unwound),
                        [&done](TaskResult<int> r) { done.set_value(std::move(r)); });
    handle.drop();
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(future.get().cancelled());

    // Dropped after it ended: nothing happens (and nothing is touched after being freed).
    std::promise<TaskResult<int>> done2;
    auto handle2 = spawn(add_after_yield(1, 2),
                         [&done2](TaskResult<int> r) { done2.set_value(std::move(r)); });
    auto r2 = done2.get_future().get();
    // A second drop after the end must also do nothing.
    handle2.drop();
    handle2.drop();
    EXPECT_EQ(r2.value(), 3);
    EXPECT_FALSE(r2.cancelled());
    std::this_thread::sleep_for(10ms);
}

asio::awaitable<void> blocking_cases(std::promise<std::vector<std::string>>* out) {
    std::vector<std::string> seen;
    auto ex = co_await asio::this_coro::executor;

    // "pool" when the lambda runs off the worker threads.
    auto on_pool = [] { return !on_worker_thread() ? std::string("pool") : std::string("worker"); };
    auto r1 = co_await run_blocking(std::move(on_pool));
    seen.push_back(r1 ? *r1 : "failed");
    // After run_blocking the coroutine must be back on its own strand.
    seen.push_back(in_strand(ex) ? "resumed on strand" : "resumed elsewhere");

    auto throws = []() -> int { throw std::runtime_error("disk on fire"); };
    auto r2 = co_await run_blocking(std::move(throws));
    // The exception comes back as an error whose what holds the message; it is not thrown into the
    // coroutine.
    seen.push_back(r2 ? "value" : "failed: " + r2.error().what);

    int counter = 0;
    auto nothing = [&counter] { ++counter; };
    auto r3 = co_await run_blocking(std::move(nothing));
    seen.push_back(r3 && counter == 1 ? "void ok" : "void bad");
    out->set_value(seen);
}

TEST(RtRuntime, RunBlockingUsesThePoolAndReportsAFailedTask) {
    std::promise<std::vector<std::string>> out;
    block_on(blocking_cases(&out));
    std::vector<std::string> expected = {"pool", "resumed on strand", "failed: disk on fire",
                                         "void ok"};
    EXPECT_EQ(out.get_future().get(), expected);
}

// Exit's shutdown is final for the process: it runs in a process of its own, started afresh (a
// forked copy of one with threads could inherit a lock held by one of them), which reports the
// first check that failed as its exit status.
TEST(RtRuntime, ShutDownWaitsForItsThreadsButNotForUserCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(([] {
                    std::atomic<bool> user_code_ended{false}, work_ended{false}, late_ran{false};
                    std::atomic<int> started{0};
                    // This job is marked as user code and sleeps 10 s, past the 8 s limit, so
                    // shut_down must return without it. The next job's 200 ms must be waited for.
                    asio::post(blocking_pool(), [&] {
                        UserCodeScope user_code;
                        ++started;
                        std::this_thread::sleep_for(10s);
                        user_code_ended = true;
                    });
                    asio::post(blocking_pool(), [&] {
                        ++started;
                        std::this_thread::sleep_for(200ms);
                        work_ended = true;
                    });
                    while (started < 2) std::this_thread::sleep_for(1ms);
                    shut_down(std::chrono::seconds(8));
                    // Exit codes name the failed check: 1 means plain work was not waited for, 2
                    // means user code was waited for, and 3 means work posted after shutdown still
                    // ran.
                    if (!work_ended) std::_Exit(1);
                    if (user_code_ended) std::_Exit(2);
                    asio::post(io(), [&] { late_ran = true; });
                    asio::post(blocking_pool(), [&] { late_ran = true; });
                    std::this_thread::sleep_for(100ms);
                    std::_Exit(late_ran ? 3 : 0);
                }()),
                testing::ExitedWithCode(0), "");
}

TEST(RtRuntime, BlockOnFromAWorkerThreadIsRefused) {
    std::promise<bool> refused;
    // The test expects block_on, called inside a handler posted to io(), to throw
    // InvariantViolation instead of returning.
    asio::post(io(), [&refused] {
        try {
            (void)block_on(add_after_yield(1, 1));
            refused.set_value(false);
        } catch (const InvariantViolation&) {
            refused.set_value(true);
        }
    });
    EXPECT_TRUE(refused.get_future().get());
}

TEST(RtRuntime, ManyTasksFromManyThreads) {
    std::atomic<int> sum{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&sum, t] {
            for (int i = 0; i < 50; ++i) sum += block_on(add_after_yield(t, i));
        });
    }
    // The t values 0 to 7 sum to 28, and each is added 50 times, giving 1400. The i values 0 to 49
    // sum to 1225, added by 8 threads, giving 9800. The total is 11200.
    for (auto& th : threads) th.join();
    // sum over t of (50 t) + 8 * sum(0..49)
    EXPECT_EQ(sum.load(), 50 * 28 + 8 * 1225);
}

}  // namespace
}  // namespace kiv::rt
