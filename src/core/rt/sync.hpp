// Asynchronous synchronisation primitives for tasks on the runtime: a FIFO-fair read-write lock,
// a mutex, a notification and a cancellation token. Waiting suspends the task, never a thread.
// Every wait honours dropping: a dropped waiter leaves its queue and its co_await throws
// boost::system::system_error(operation_aborted). All objects are handles to shared state:
// copies refer to the same lock, notification or token, and any thread may use them.
// Waiters must run on strands (every rt::spawn task does). A read guard borrows its lock: keep a
// handle to the lock while the guard lives (the other guards hold one themselves).
//
// Usage (inside a task):
//   kiv::rt::AsyncRwLock lock;
//   { auto r = co_await lock.read();  ... }     // shared; released with the guard
//   { auto w = co_await lock.write(); ... }     // exclusive; a queued writer holds back readers
//                                               // arriving after it; strict FIFO otherwise
//   kiv::rt::AsyncMutex m;
//   { auto g = co_await m.lock(); ... }
//
//   kiv::rt::Notify refreshed;
//   // register while still holding another mutex, release it, then wait: a notify_waiters()
//   // between registering and waiting is not lost.
//   kiv::rt::Notify::Registration reg = refreshed.register_waiter();
//   guard.unlock();
//   co_await reg.wait();
//   refreshed.notify_waiters();  // wakes exactly the registrations that exist now; no stored
//                                // wake-up for later ones
//
//   kiv::rt::CancellationToken token;  auto copy = token;   // several handles, one state
//   copy.cancel();  token.is_cancelled() == true;  co_await token.cancelled();
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "rt/wait_queue.hpp"

namespace kiv::rt {

class AsyncMutex {
  public:
    // Holds the mutex until destroyed (or unlock()ed); movable.
    class Guard {
      public:
        struct State;
        Guard() = default;
        Guard(Guard&& o) noexcept;
        Guard& operator=(Guard&& o) noexcept;
        ~Guard();
        void unlock();
        bool owns_lock() const { return state_ != nullptr; }

      private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex();
    // Waits in FIFO order; the mutex passes straight to the first waiter on unlock.
    boost::asio::awaitable<Guard> lock();
    // The guard when the mutex is free and nobody waits; else an empty guard.
    Guard try_lock();
    // Number of queued waiters (diagnostics and tests).
    std::size_t waiting() const;

  private:
    std::shared_ptr<Guard::State> state_;
};

class AsyncRwLock {
  public:
    class ReadGuard;
    class WriteGuard;
    struct State;
    struct ReaderCount;

    AsyncRwLock();
    // Shared access: at once when no writer holds or waits for the lock. That case takes no
    // mutex, touches no reference count and writes only a counter of the calling thread's own
    // (one atomic add to take, one to release), so readers on many threads do not contend.
    boost::asio::awaitable<ReadGuard> read();
    // Exclusive access, in arrival order with the readers.
    boost::asio::awaitable<WriteGuard> write();
    // A read guard when shared access can be had at once; else an empty guard.
    ReadGuard try_read();
    // Number of queued waiters (diagnostics and tests).
    std::size_t waiting() const;

    class ReadGuard {
      public:
        ReadGuard() = default;
        ReadGuard(ReadGuard&& o) noexcept
            : state_(std::exchange(o.state_, nullptr)), count_(std::exchange(o.count_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&& o) noexcept;
        ~ReadGuard();
        void unlock();
        bool owns_lock() const { return state_ != nullptr; }

      private:
        friend class AsyncRwLock;
        ReadGuard(State* s, ReaderCount* c) : state_(s), count_(c) {}
        State* state_ = nullptr;        // borrowed: see the note at the top
        ReaderCount* count_ = nullptr;  // the counter this reader was added to, in `state_`
    };

    class WriteGuard {
      public:
        WriteGuard() = default;
        WriteGuard(WriteGuard&& o) noexcept = default;
        WriteGuard& operator=(WriteGuard&& o) noexcept;
        ~WriteGuard();
        void unlock();
        bool owns_lock() const { return state_ != nullptr; }

      private:
        friend class AsyncRwLock;
        explicit WriteGuard(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

  private:
    std::shared_ptr<State> state_;
};

class Notify {
  public:
    struct State;

    // A place among the waiters of one notification, taken when made.
    class Registration {
      public:
        Registration(Registration&&) noexcept = default;
        Registration& operator=(Registration&&) noexcept = default;
        // Completes once notify_waiters() has been called since this registration was made (at
        // once if that already happened).
        boost::asio::awaitable<void> wait();
        // True when notified since registering.
        bool notified() const;

      private:
        friend class Notify;
        Registration(std::shared_ptr<State> s, std::uint64_t generation)
            : state_(std::move(s)), generation_(generation) {}
        std::shared_ptr<State> state_;
        std::uint64_t generation_;
    };

    Notify();
    Registration register_waiter() const;
    // Wakes every registration existing now; stores nothing for later ones.
    void notify_waiters() const;
    // Number of registrations suspended in wait() (diagnostics and tests).
    std::size_t waiting() const;

  private:
    std::shared_ptr<State> state_;
};

class CancellationToken {
  public:
    struct State;

    CancellationToken();
    // Cancels the token for every handle; idempotent.
    void cancel() const;
    bool is_cancelled() const;
    // Completes when the token is cancelled (at once if it already is).
    boost::asio::awaitable<void> cancelled() const;
    // Number of tasks suspended in cancelled() (diagnostics and tests).
    std::size_t waiting() const;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace kiv::rt
