// The process-wide asynchronous runtime: an io_context run by worker threads, and a pool for
// blocking work. Made on first use (never at load time) and never destroyed: worker threads may
// still be inside Python when the interpreter exits, so joining them at exit could hang.
//
// Usage:
//   boost::asio::io_context& io = kiv::rt::io();          // timers, sockets, descriptors
//   auto ex = kiv::rt::make_task_executor();              // a fresh strand for one task
//   boost::asio::thread_pool& pool = kiv::rt::blocking_pool();
// Most code wants rt/task.hpp (spawn, drop, block_on) and rt/blocking.hpp (run_blocking) instead.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>

namespace kiv::rt {

// Number of threads running the io_context.
inline constexpr std::size_t kWorkerThreads = 4;
// Number of threads of the blocking-task pool.
inline constexpr std::size_t kBlockingThreads = 8;

// The io_context, run by kWorkerThreads threads; creates the runtime on first call.
boost::asio::io_context& io();

// The blocking-task pool; creates the runtime on first call.
boost::asio::thread_pool& blocking_pool();

// A new strand on the io_context. Every spawned task runs on a strand of its own, so the parts of
// one task (parallel branches, cancellation handlers, primitives' wake-ups) never run at once.
boost::asio::any_io_executor make_task_executor();

// True when the calling thread is one of the io_context's worker threads.
bool on_worker_thread();

}  // namespace kiv::rt
