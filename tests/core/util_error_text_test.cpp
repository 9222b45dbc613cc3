// The shared error texts: an operating-system error, and the exception that ended some work.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>

#include "util/exception_text.hpp"
#include "util/os_error.hpp"

namespace kiv {
namespace {

// Codes in the system and generic categories render as their message plus "(os error N)". Any
// other category, such as future errors, renders as its own message alone. The int overload treats
// a bare errno the same way.
TEST(ErrorText, OsErrorCarriesItsNumberOnlyForTheSystemsCategories) {
    struct Case {
        std::error_code code;
        std::string text;
    } cases[] = {
        {std::error_code(ENOENT, std::system_category()), "No such file or directory (os error 2)"},
        {std::error_code(EACCES, std::generic_category()), "Permission denied (os error 13)"},
        {std::make_error_code(std::future_errc::broken_promise),
         std::make_error_code(std::future_errc::broken_promise).message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(os_error_text(c.code), c.text);
    }
    EXPECT_EQ(os_error_text(EADDRINUSE),
              "Address already in use (os error " + std::to_string(EADDRINUSE) + ")");
}

TEST(ErrorText, ExceptionTexts) {
    // An exception derived from std::exception yields its what() text. A thrown int, or an empty
    // pointer, yields null from exception_what and the fixed fallback from exception_text.
    const std::exception_ptr standard = std::make_exception_ptr(std::runtime_error("disk gone"));
    const std::exception_ptr other = std::make_exception_ptr(42);
    EXPECT_STREQ(exception_what(standard), "disk gone");
    EXPECT_EQ(exception_what(other), nullptr);
    EXPECT_EQ(exception_what(nullptr), nullptr);
    EXPECT_STREQ(exception_text(standard), "disk gone");
    EXPECT_STREQ(exception_text(other), "unknown exception");
    EXPECT_STREQ(exception_text(nullptr), "unknown exception");

    std::string texts;
    // current_exception_text describes the exception being handled, so it is only called inside a
    // catch block.
    for (const std::exception_ptr& e : {standard, other}) {
        try {
            std::rethrow_exception(e);
        } catch (...) {
            texts += current_exception_text();
            texts += "|";
        }
    }
    EXPECT_EQ(texts, "disk gone|unknown exception|");
}

// pthread_exit unwinds the thread with an exception that a catch (...) sees; the helper must
// let it go on (swallowing it aborts the process).
TEST(ErrorText, ForcedUnwindIsRethrownNotDescribed) {
    static bool described = false;
    pthread_t thread;
    // current_exception_text must rethrow the forced unwind itself. The line that sets described
    // is then never reached; a helper that returned normally would set it.
    auto body = [](void*) -> void* {
        try {
            pthread_exit(nullptr);
        } catch (...) {
            current_exception_text();
            described = true;
            throw;
        }
        // Never reached, because pthread_exit does not return.
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, nullptr, body, nullptr), 0);
    // result starts non-null, so a null result after the join shows the thread ended through
    // pthread_exit(nullptr).
    void* result = &described;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, nullptr);
    EXPECT_FALSE(described);
}

}  // namespace
}  // namespace kiv
