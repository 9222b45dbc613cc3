// The text of an exception that ended some work, for the messages that report it.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace kiv {

// what() of the exception `e` holds; none for one that is no std::exception, or no exception. A
// forced unwind (pthread_exit ending the thread) is rethrown, never described: it must go on.
std::optional<std::string> exception_what(const std::exception_ptr& e);
// The same, "unknown exception" standing for none.
std::string exception_text(const std::exception_ptr& e);
// The text of the exception being handled (only inside a catch block), as exception_text.
std::string current_exception_text();

}  // namespace kiv
