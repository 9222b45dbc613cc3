// The gate through which every thread of the runtime enters the interpreter: completions of
// futures, releases of Python references, Python refresh callables.
//
// A thread counts itself in before it waits for the interpreter lock. The hook that the module
// registers with atexit at import closes the gate and waits, with the lock released, until the
// threads inside have left; from then on no runtime thread touches Python again: what it would
// deliver is dropped and the references it would release are leaked. Without the gate a thread
// could wait for the lock while the interpreter finalizes, and CPython ends such a thread with a
// forced unwind or lets it touch a dead interpreter. The hook then stops the HTTP transfers and
// the runtime's threads, so that none of them is inside OpenSSL or libcurl when the process's
// own exit handlers run.
//
// User code (a refresh callable) runs outside the count: exit does not wait for it. Should the
// interpreter finalize meanwhile, CPython ends that thread when it next takes the lock; the
// unwinding leaks the references it holds (Ref) and its outcome is dropped.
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

    // Runs `call` (user code, with the lock held) outside the gate's count. False when the gate
    // closed meanwhile: the caller drops the outcome and leaves Python at once.
    template <class F>
    bool run_user_code(F&& call) {
        leave_count();
        struct Rejoin {
            RuntimeEntry& entry;
            bool rejoined = false;
            // On a forced unwind the thread has no lock and stays out of the count.
            ~Rejoin() {
                if (!rejoined && holds_gil()) entry.rejoin_count();
            }
        } rejoin{*this};
        call();
        rejoin.rejoined = true;
        return rejoin_count();
    }

    // False when run_user_code's call threw and the gate had closed meanwhile.
    bool open_after_user_code() const { return counted_; }

  private:
    void leave_count();
    bool rejoin_count();

    bool entered_ = false;
    bool counted_ = false;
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
