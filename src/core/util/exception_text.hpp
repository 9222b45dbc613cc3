// The text of an exception that ended some work, for the messages that report it. Nothing here
// allocates: these run where memory may have run out.
#pragma once

#include <exception>

namespace kiv {

// what() of the exception `e` holds, valid while the exception lives (as long as `e` does); null
// for one that is no std::exception, or none. A forced unwind (pthread_exit ending the thread)
// is rethrown, never described: it must go on.
const char* exception_what(const std::exception_ptr& e);
// The same, "unknown exception" standing for null.
const char* exception_text(const std::exception_ptr& e);
// The text of the exception being handled, as exception_text; call only inside a catch block,
// and use it before that block ends.
const char* current_exception_text();

}  // namespace kiv
