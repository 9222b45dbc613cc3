#include "util/fork_handlers.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>

namespace kiv {
namespace {

// The order, ForkHandlerEntry's: the layers' (rt before net), and within rt the order of first use
// in a typical process (the fork generation with the first dispatcher, the runtime with the first
// token call, Ctrl-C with a login). In the child the fork generation moves first, so that every
// PerFork hands out fresh state whatever runs after it. The Python extension's entries come last,
// in the order the module installs them (the exit gate, the pending releases and the future
// registry at import, the queues and the worker loop on first use). No handler touches another
// entry's state and no code holds one of these locks while taking another (the extension's are held
// only to move pointers), so no order can deadlock a fork or leave a child half reset; fixed here,
// it no longer depends on which facility a process happened to use first. The prepare handlers run
// in the reverse order, as pthread_atfork's do.
constexpr std::size_t kEntries = static_cast<std::size_t>(ForkHandlerEntry::Count);

struct Entry {
    std::atomic<void (*)()> prepare{nullptr};
    std::atomic<void (*)()> parent{nullptr};
    std::atomic<void (*)()> child{nullptr};
    std::atomic<bool> installed{false};  // set once the three above are
};
std::array<Entry, kEntries> g_entries;

// The entries installed when this thread's fork began, for the parent and child handlers of the
// same fork (the child's one thread is the forking thread): an entry installed meanwhile runs from
// the next fork on, as a pthread_atfork call made meanwhile would.
thread_local std::array<bool, kEntries> t_at_fork{};

void run(void (*handler)()) {
    if (handler != nullptr) handler();
}

void prepare() {
    for (std::size_t i = kEntries; i-- > 0;) {
        t_at_fork[i] = g_entries[i].installed.load(std::memory_order_acquire);
        if (t_at_fork[i]) run(g_entries[i].prepare.load(std::memory_order_relaxed));
    }
}

void in_parent() {
    for (std::size_t i = 0; i < kEntries; ++i) {
        if (t_at_fork[i]) run(g_entries[i].parent.load(std::memory_order_relaxed));
    }
}

void in_child() {
    for (std::size_t i = 0; i < kEntries; ++i) {
        if (t_at_fork[i]) run(g_entries[i].child.load(std::memory_order_relaxed));
    }
}

}  // namespace

bool install_fork_handlers(ForkHandlerEntry entry, ForkHandlers handlers) {
    static const bool registered = pthread_atfork(prepare, in_parent, in_child) == 0;
    Entry& e = g_entries[static_cast<std::size_t>(entry)];
    // Each entry is installed by its one facility, always with the same handlers: a second or
    // concurrent install stores the same pointers again.
    if (!e.installed.load(std::memory_order_acquire)) {
        e.prepare.store(handlers.prepare, std::memory_order_relaxed);
        e.parent.store(handlers.parent, std::memory_order_relaxed);
        e.child.store(handlers.child, std::memory_order_relaxed);
        e.installed.store(true, std::memory_order_release);
    }
    return registered;
}

}  // namespace kiv
