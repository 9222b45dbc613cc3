#include "util/exception_text.hpp"

namespace kiv {
namespace {

// The rethrown exception is the same object, kept alive by its holder: what() stays valid.
template <class Rethrow>
const char* what_of(Rethrow rethrow) {
    try {
        rethrow();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        // A forced unwind (pthread_exit) is no C++ exception: there is no pointer to it. It must
        // go on. (Catching it by its type would bind a reference to no object.)
        if (!std::current_exception()) throw;
    }
    return nullptr;
}

const char* or_unknown(const char* what) { return what != nullptr ? what : "unknown exception"; }

}  // namespace

const char* exception_what(const std::exception_ptr& e) {
    if (!e) return nullptr;
    return what_of([&] { std::rethrow_exception(e); });
}

const char* exception_text(const std::exception_ptr& e) { return or_unknown(exception_what(e)); }

// Rethrown with `throw;`, not through std::current_exception(): that gives no pointer for a
// forced unwind, which then could not go on.
const char* current_exception_text() {
    return or_unknown(what_of([] { throw; }));
}

}  // namespace kiv
