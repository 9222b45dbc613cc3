// Futures of the asyncio bridge across fork(). Their tasks run on the runtime's threads, which a
// fork's child does not have: a future still pending at the fork would never complete there.
// The bridge records each future it makes (weakly: an entry lives no longer than its task's hold
// on the future); in the child, a hook that the module registers with os.register_at_fork fails
// those still pending with RuntimeError, on their own loops.
#pragma once

#include "asyncio_bridge.hpp"

namespace kiv::py {

// Records a future made by prepare_future.
void track_bridged_future(const PreparedFuture& prepared);

// Registers the fork handlers and the after_in_child hook (once per process); called by the
// module's execution step.
void install_fork_hook();

}  // namespace kiv::py
