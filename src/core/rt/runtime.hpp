// The process-wide asynchronous runtime: an io_context run by worker threads, and a pool for
// blocking work. Made on first use (never at load time) and never destroyed: a thread of the pool
// may be in user code that never returns, so exit stops the threads (shut_down) with a bounded
// wait instead of joining them.
//
// Usage:
//   boost::asio::io_context& io = kiv::rt::io();          // timers, sockets, descriptors
//   auto ex = kiv::rt::make_task_executor();              // a fresh strand for one task
//   boost::asio::post(kiv::rt::blocking_pool(), work);
// Most code wants rt/task.hpp (spawn, drop, block_on) and rt/blocking.hpp (run_blocking) instead.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>

namespace kiv::rt {

// Number of threads running the io_context.
inline constexpr std::size_t kWorkerThreads = 4;
// Number of threads of the blocking-task pool.
inline constexpr std::size_t kBlockingThreads = 8;

// The io_context, run by kWorkerThreads threads; creates the runtime on first call.
boost::asio::io_context& io();

// The blocking-task pool: a second io_context, run by kBlockingThreads threads of our own (an
// asio::thread_pool thread aborts the process when it is ended by a forced unwind, as CPython
// ends a thread in Python code at exit); creates the runtime on first call.
boost::asio::io_context& blocking_pool();

// Stops both contexts and waits at most `bound` for their threads to leave, not counting those
// inside user code (UserCodeScope). Work queued afterwards never runs. Does nothing when the
// runtime was never made. For the process's exit.
void shut_down(std::chrono::milliseconds bound);

// Marks the calling thread as running user code, which shut_down does not wait for.
class UserCodeScope {
  public:
    UserCodeScope() noexcept;
    ~UserCodeScope();
    UserCodeScope(const UserCodeScope&) = delete;
    UserCodeScope& operator=(const UserCodeScope&) = delete;

  private:
    bool counted_;  // on a thread of the runtime
};

// A new strand on the io_context. Every spawned task runs on a strand of its own, so the parts of
// one task (parallel branches, cancellation handlers, primitives' wake-ups) never run at once.
boost::asio::any_io_executor make_task_executor();

// True when the calling thread is one of the io_context's worker threads.
bool on_worker_thread();

}  // namespace kiv::rt
