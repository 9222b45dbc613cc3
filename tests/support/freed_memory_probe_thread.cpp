/*
 * Per-thread flag: after a thread calls ignore_this_thread, probe_ignores_this_thread returns true
 * on that thread for the rest of its life.
 */
#include "support/freed_memory_probe.hpp"

namespace kiv::test {
namespace {
thread_local bool t_ignored = false;
}  // namespace

void FreedMemoryProbe::ignore_this_thread() { t_ignored = true; }

bool probe_ignores_this_thread() noexcept { return t_ignored; }

}  // namespace kiv::test
