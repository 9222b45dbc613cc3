// The gate through which every thread of the runtime enters the interpreter: completions of
// futures, releases of Python references, Python refresh callables.
//
// A thread counts itself in before it waits for the interpreter lock. The hook that the module
// registers with atexit at import closes the gate and waits, with the lock released, until the
// threads inside have left; from then on no runtime thread touches Python again: what it would
// deliver is dropped and the references it would release are leaked. Without the gate a thread
// could wait for the lock while the interpreter finalizes, and CPython ends such a thread with a
// forced unwind or lets it touch a dead interpreter.
#pragma once

#include "ref.hpp"

namespace kiv::py {

// Holds the interpreter lock for the scope on a thread of the runtime, with the thread state that
// the thread makes on its first entry and keeps (making and destroying one per entry costs a
// mapping of its own every time). entered() is false when the gate is closed: the caller must
// leave Python alone.
class RuntimeEntry {
  public:
    RuntimeEntry();
    ~RuntimeEntry() noexcept(false);
    RuntimeEntry(const RuntimeEntry&) = delete;
    RuntimeEntry& operator=(const RuntimeEntry&) = delete;
    bool entered() const { return entered_; }

  private:
    bool entered_ = false;
    bool took_lock_ = false;
};

// False once the interpreter has started to exit: a token call made then fails at once.
bool gate_open();

// Raises RuntimeError for a token call made after the gate has closed.
[[noreturn]] void raise_gate_closed();

// Registers the atexit hook that closes the gate (once per process); called by the module's
// execution step.
void install_exit_gate();

}  // namespace kiv::py
