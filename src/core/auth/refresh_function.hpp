// RefreshFunction: the shared callable behind an externally managed grant.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "config/settings.hpp"
#include "util/error_cause.hpp"
#include "util/result.hpp"

namespace kiv {

// A failed refresh callable: its message, and what it raised when the caller's layer keeps it.
struct RefreshFailure {
    std::string message;
    std::shared_ptr<const ForeignError> raised = nullptr;
};

using RefreshResult = Result<std::string, RefreshFailure>;

// Immutable and callable concurrently from any runtime thread, any number of times. Each call
// takes a copy of the session's AuthServer and returns a task that does its work when awaited.
class RefreshCallable {
  public:
    virtual ~RefreshCallable() = default;
    virtual boost::asio::awaitable<RefreshResult> operator()(AuthServer auth_server) const = 0;
};

// Copies share one callable; it is released with its last holder.
using RefreshFunction = std::shared_ptr<const RefreshCallable>;

}  // namespace kiv
