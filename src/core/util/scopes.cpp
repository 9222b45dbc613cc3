/*
 * Joins the set's scopes in sorted order, separated by single spaces.
 */
#include "util/scopes.hpp"

namespace kiv {

std::string join_scopes(const ScopeSet& scopes) {
    std::string joined;
    for (const auto& s : scopes) joined += (joined.empty() ? "" : " ") + s;
    return joined;
}

}  // namespace kiv
