#include "rt/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/exception_text.hpp"
#include "util/fork_handlers.hpp"

namespace kiv::rt {
namespace {

// Threads of the current runtime that have not left their context's run(), and those of them in
// user code.
std::atomic<int> g_running{0};
std::atomic<int> g_in_user_code{0};
thread_local bool t_runtime_thread = false;

class Runtime {
  public:
    Runtime() : work_(io_.get_executor()), pool_work_(pool_.get_executor()) {
        for (std::size_t i = 0; i < kWorkerThreads; ++i) start("kiv-rt-", i, io_);
        for (std::size_t i = 0; i < kBlockingThreads; ++i) start("kiv-blocking-", i, pool_);
    }

    boost::asio::io_context& io() { return io_; }
    boost::asio::io_context& pool() { return pool_; }

    void stop() {
        io_.stop();
        pool_.stop();
    }

  private:
    void start(const char* prefix, std::size_t index, boost::asio::io_context& context) {
        std::string name = prefix + std::to_string(index);
        g_running.fetch_add(1, std::memory_order_relaxed);
        std::thread t([name = std::move(name), &context] { run(name, context); });
        t.detach();
    }

    static void run(const std::string& name, boost::asio::io_context& context) {
        pthread_setname_np(pthread_self(), name.c_str());
        t_runtime_thread = true;
        struct Leave {
            ~Leave() { g_running.fetch_sub(1, std::memory_order_release); }
        } leave;
        // A handler that throws must not take the thread down with it.
        for (;;) {
            try {
                context.run();
                return;
            } catch (...) {
                // A forced unwind (pthread_exit) is rethrown from here: the thread is being ended.
                std::fprintf(stderr, "kiv runtime: task failed: %s\n", current_exception_text());
            }
        }
    }

    boost::asio::io_context io_{static_cast<int>(kWorkerThreads)};
    boost::asio::io_context pool_{static_cast<int>(kBlockingThreads)};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> pool_work_;
};

// The runtime of this process. A fork's child has none of the parent's threads: it makes its own
// on first use, and the parent's (with whatever its threads had locked) is left alone, leaked.
std::atomic<Runtime*> current{nullptr};
std::mutex creation;

void lock_for_fork() { creation.lock(); }
void unlock_in_parent() { creation.unlock(); }
void forget_in_child() {
    creation.unlock();
    current.store(nullptr, std::memory_order_relaxed);
    g_running.store(0, std::memory_order_relaxed);
    g_in_user_code.store(0, std::memory_order_relaxed);
}

Runtime& runtime() {
    if (Runtime* r = current.load(std::memory_order_acquire)) return *r;
    std::lock_guard hold(creation);
    if (Runtime* r = current.load(std::memory_order_relaxed)) return *r;
    static const bool fork_handlers = [] {
        return install_fork_handlers(ForkHandlerEntry::Runtime,
                                     {lock_for_fork, unlock_in_parent, forget_in_child});
    }();
    (void)fork_handlers;
    // Deliberately leaked; see the header.
    auto* r = new Runtime();
    current.store(r, std::memory_order_release);
    return *r;
}

}  // namespace

boost::asio::io_context& io() { return runtime().io(); }

boost::asio::io_context& blocking_pool() { return runtime().pool(); }

boost::asio::any_io_executor make_task_executor() {
    return boost::asio::make_strand(runtime().io().get_executor());
}

bool on_worker_thread() { return runtime().io().get_executor().running_in_this_thread(); }

void shut_down(std::chrono::milliseconds bound) {
    Runtime* r = nullptr;
    {
        std::lock_guard hold(creation);
        r = current.load(std::memory_order_acquire);
    }
    if (r == nullptr) return;
    r->stop();
    // Polled: the wait is short, and a thread in user code may leave it at any moment.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (g_running.load(std::memory_order_acquire) >
               g_in_user_code.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

UserCodeScope::UserCodeScope() noexcept : counted_(t_runtime_thread) {
    if (counted_) g_in_user_code.fetch_add(1, std::memory_order_acq_rel);
}

UserCodeScope::~UserCodeScope() {
    if (counted_) g_in_user_code.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace kiv::rt
