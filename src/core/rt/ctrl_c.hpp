// Ctrl-C for logins: a watcher task per login that cancels the login's token at the next SIGINT.
//
// The first registration installs a sigaction handler of our own for SIGINT. It saves the handler
// it replaces, wakes the watchers with one write to an eventfd (async-signal-safe), then calls the
// saved handler, so the interpreter still raises KeyboardInterrupt. asio::signal_set is not used:
// it discards the handler it replaces. A SIGINT ignored at registration stays ignored, and its
// watchers are never woken. Watchers outlive their logins: one stays parked until the next SIGINT
// (one signal ends them all) or the end of the process.
//
// Usage (inside a task on the runtime):
//   kiv::rt::CancellationToken token = kiv::rt::spawn_ctrl_c_cancellation_token();
//   co_await login(..., token);   // ends with its cancelled error after a Ctrl-C
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

#include "rt/sync.hpp"
#include "util/result.hpp"

namespace kiv::rt {

// Cancels `token` at the next SIGINT; ends without cancelling when `watched` (another handle of
// the same token) is cancelled first. When both are ready at one wake-up, the signal wins. A
// failed registration writes "Failed to register signal handler: <why>" on standard error and
// ends at once.
boost::asio::awaitable<void> cancel_on_ctrl_c(CancellationToken token, CancellationToken watched);

// A new token with a detached watcher (cancel_on_ctrl_c) holding two handles; returns the third.
CancellationToken spawn_ctrl_c_cancellation_token();

// A place among the waiters for the next SIGINT; the first call installs the handler unless
// SIGINT is ignored, and a later one again only in front of the handler it first replaced or the
// default action (ctrl_c.cpp says why). The error is the I/O error's text.
Result<Notify::Registration, std::string> register_ctrl_c();

// Number of watchers suspended waiting for SIGINT (diagnostics and tests).
std::size_t parked_ctrl_c_watchers();

}  // namespace kiv::rt
