// The one exception type of this library: a violated internal invariant.
#pragma once

#include <stdexcept>
#include <string>

namespace kiv {

class InvariantViolation : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

// Prints the message on standard error and throws InvariantViolation.
[[noreturn]] void invariant_violated(const std::string& message);

}  // namespace kiv
