// OAuth scopes: the set a configuration names and a request sends.
#pragma once

#include <set>
#include <string>

namespace kiv {

// Sorted byte-wise, duplicates merged (std::string compares as unsigned bytes).
using ScopeSet = std::set<std::string>;

// The scopes as the value of an OAuth `scope` parameter: separated by single spaces.
std::string join_scopes(const ScopeSet& scopes);

}  // namespace kiv
