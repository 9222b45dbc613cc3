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

namespace kiv::rt {
namespace {

class Runtime {
  public:
    Runtime() : work_(io_.get_executor()), pool_(kBlockingThreads) {
        for (std::size_t i = 0; i < kWorkerThreads; ++i) {
            std::thread t([this, i] { run_worker(i); });
            t.detach();
        }
    }

    boost::asio::io_context& io() { return io_; }
    boost::asio::thread_pool& pool() { return pool_; }

  private:
    void run_worker(std::size_t index) {
        std::string name = "kiv-rt-" + std::to_string(index);
        pthread_setname_np(pthread_self(), name.c_str());
        // A handler that throws must not take a worker thread down with it.
        for (;;) {
            try {
                io_.run();
                return;
            } catch (...) {
                // A forced unwind (pthread_exit) is rethrown from here: the thread is being ended.
                std::fprintf(stderr, "kiv runtime: task failed: %s\n", current_exception_text());
            }
        }
    }

    boost::asio::io_context io_{static_cast<int>(kWorkerThreads)};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::thread_pool pool_;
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
}

Runtime& runtime() {
    if (Runtime* r = current.load(std::memory_order_acquire)) return *r;
    std::lock_guard hold(creation);
    if (Runtime* r = current.load(std::memory_order_relaxed)) return *r;
    static const bool fork_handlers = [] {
        return pthread_atfork(lock_for_fork, unlock_in_parent, forget_in_child) == 0;
    }();
    (void)fork_handlers;
    // Deliberately leaked; see the header.
    auto* r = new Runtime();
    current.store(r, std::memory_order_release);
    return *r;
}

}  // namespace

boost::asio::io_context& io() { return runtime().io(); }

boost::asio::thread_pool& blocking_pool() { return runtime().pool(); }

boost::asio::any_io_executor make_task_executor() {
    return boost::asio::make_strand(runtime().io().get_executor());
}

bool on_worker_thread() { return runtime().io().get_executor().running_in_this_thread(); }

}  // namespace kiv::rt
