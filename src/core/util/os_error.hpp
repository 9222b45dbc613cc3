// The text of an operating-system error as users see it everywhere: the system's message, then
// the number: "No such file or directory (os error 2)".
#pragma once

#include <string>
#include <system_error>

namespace kiv {

// An error of another category (Asio's, the runtime's) is its message alone.
std::string os_error_text(const std::error_code& ec);
// An errno value.
std::string os_error_text(int errno_value);

}  // namespace kiv
