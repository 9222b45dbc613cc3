// State that must be made anew in a fork's child. The child has only the forking thread: a lock
// or flag that one of the parent's tasks held at the fork stays taken there for ever, and the
// tasks queued on it belong to executors that do not exist in the child.
//
// Usage:
//   kiv::rt::PerFork<kiv::rt::AsyncRwLock> lock;   // one lock per process
//   auto guard = co_await lock.get().write();      // in a forked child: a fresh, free lock
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace kiv::rt {

namespace detail {
// Bumped in the child of every fork() once watch_forks() has run.
extern std::atomic<std::uint64_t> fork_generation;
// Installs the fork handler that bumps fork_generation (once per process).
void watch_forks();
}  // namespace detail

// Differs in a fork's child from its parent's (once any PerFork has been made).
inline std::uint64_t fork_generation() {
    return detail::fork_generation.load(std::memory_order_relaxed);
}

// One T per process: get() gives the T made in this process, making a default one on the first
// use after a fork. The object made before the fork is leaked in the child, never destroyed or
// touched: waiters of the parent's tasks queued in it must not be woken or freed there.
template <class T>
class PerFork {
  public:
    PerFork() {
        detail::watch_forks();
        current_.store(new Entry(fork_generation()), std::memory_order_release);
    }
    ~PerFork() { delete current_.load(std::memory_order_acquire); }
    PerFork(const PerFork&) = delete;
    PerFork& operator=(const PerFork&) = delete;

    T& get() {
        Entry* entry = current_.load(std::memory_order_acquire);
        const std::uint64_t now = fork_generation();
        if (entry->generation == now) [[likely]] {
            return entry->value;
        }
        return renew(entry, now);
    }

  private:
    struct Entry {
        explicit Entry(std::uint64_t g) : generation(g) {}
        const std::uint64_t generation;
        T value;
    };

    // Callers in the child may race for the first use: one swap wins, the others take its object.
    T& renew(Entry* seen, std::uint64_t now) {
        auto fresh = std::make_unique<Entry>(now);
        while (seen->generation != now) {
            if (current_.compare_exchange_weak(seen, fresh.get(), std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
                return fresh.release()->value;  // `seen` is leaked, see above
            }
        }
        return seen->value;
    }

    std::atomic<Entry*> current_{nullptr};
};

}  // namespace kiv::rt
