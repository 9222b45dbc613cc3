#include "util/exception_text.hpp"

#include <cxxabi.h>

namespace kiv {
namespace {

template <class Rethrow>
std::optional<std::string> what_of(Rethrow rethrow) {
    try {
        rethrow();
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
    return std::nullopt;
}

constexpr const char* kUnknown = "unknown exception";

}  // namespace

std::optional<std::string> exception_what(const std::exception_ptr& e) {
    if (!e) return std::nullopt;
    return what_of([&] { std::rethrow_exception(e); });
}

std::string exception_text(const std::exception_ptr& e) {
    return exception_what(e).value_or(kUnknown);
}

// Rethrown with `throw;`, not through std::current_exception(): that gives no pointer for a
// forced unwind, which then could not go on.
std::string current_exception_text() {
    return what_of([] { throw; }).value_or(kUnknown);
}

}  // namespace kiv
