/*
 * Writes a broken invariant to standard error, flushed, before throwing it as InvariantViolation.
 */
#include "util/invariant.hpp"

#include <cstdio>

namespace kiv {

void invariant_violated(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    throw InvariantViolation(message);
}

}  // namespace kiv
