// Every fork handler of the library (the core's and the Python extension's), all run from one
// pthread_atfork registration in the order that fork_handlers.cpp gives and explains. A
// process-wide facility hands in its handlers when it first needs them (as it would have registered
// them itself); until then its entry is skipped.
#pragma once

namespace kiv {

// In the order the handlers run after a fork (before it, the prepare handlers run in reverse).
enum class ForkHandlerEntry {
    ForkGeneration,  // rt/fork.cpp: what PerFork compares, bumped in the child
    Runtime,         // rt/runtime.cpp: the runtime's creation lock; the child forgets the runtime
    CtrlC,           // rt/ctrl_c.cpp: the child forgets the parent's Ctrl-C watchers
    CurlWorker,      // net/http_client.cpp: the transfer thread's creation lock; forgotten too
    TrustStore,      // net/trust_store.cpp: the certificate store cache's lock
    // The Python extension's, which the core's code never waits for (they come after the core's,
    // so their prepare handlers take their locks first).
    PyExitGate,         // gate.cpp: the child has none of the parent's calls in flight
    PyPendingReleases,  // ref.cpp: references queued for release by threads without the lock
    PyFutureRegistry,   // fork_hook.cpp: futures in flight, failed in the child
    PyAsyncioQueue,     // asyncio_bridge.cpp: starts and completions queued for the runtime
    PyWorkerLoop,       // blocking_bridge.cpp: the worker's event loop, forgotten by the child
    Count,
};

// What runs around fork() for one entry, as pthread_atfork takes it; any may be null.
struct ForkHandlers {
    void (*prepare)() = nullptr;
    void (*parent)() = nullptr;
    void (*child)() = nullptr;
};

// Sets the handlers of `entry` (the first call for an entry counts; later ones are ignored) and,
// on the process's first call, makes the one pthread_atfork registration. False when that
// registration failed (then no handler runs).
bool install_fork_handlers(ForkHandlerEntry entry, ForkHandlers handlers);

}  // namespace kiv
