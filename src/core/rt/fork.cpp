#include "rt/fork.hpp"

#include "util/fork_handlers.hpp"

namespace kiv::rt::detail {

std::atomic<std::uint64_t> fork_generation{0};

namespace {
// The child has one thread at this point: nothing races with the bump.
void bump_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

void watch_forks() {
    static const bool installed =
        install_fork_handlers(ForkHandlerEntry::ForkGeneration, {nullptr, nullptr, bump_in_child});
    (void)installed;
}

}  // namespace kiv::rt::detail
