/*
 * Checks resolve_scopes against a table of configured and advertised scope sets. As the rows
 * expect, a non-empty configured set wins, an empty one yields openid alone, and an absent one
 * keeps only email, offline_access, openid and profile from the advertised list, matched
 * case-sensitively; openid appears exactly once in every result.
 */
#include <gtest/gtest.h>

#include "login/scopes.hpp"

namespace kiv {
namespace {

// Joins with single spaces in the set's own iteration order, which the rows expect to be byte
// order, so {"b","Z","a"} reads "Z a b openid"; an empty set gives "".
std::string joined(const ScopeSet& s) {
    std::string out;
    for (const auto& scope : s) out += (out.empty() ? "" : " ") + scope;
    return out;
}

TEST(Scopes, ResolveScopes) {
    using Opt = std::optional<ScopeSet>;
    struct Case {
        std::string name;
        Opt configured, supported;
        std::string want;
    } cases[] = {
        {"configured wins over the document", ScopeSet{"email"},
         ScopeSet{"openid", "profile", "offline_access"}, "email openid"},
        {"document: only the standard scopes", std::nullopt,
         ScopeSet{"profile", "phone", "offline_access"}, "offline_access openid profile"},
        {"neither", std::nullopt, std::nullopt, "openid"},
        {"empty configured set ignores the document", ScopeSet{}, ScopeSet{"profile", "email"},
         "openid"},
        {"case matters", std::nullopt, ScopeSet{"OpenID", "Profile"}, "openid"},
        {"openid never twice", ScopeSet{"openid", "api:read"}, std::nullopt, "api:read openid"},
        {"byte order: upper case first", ScopeSet{"b", "Z", "a"}, std::nullopt, "Z a b openid"},
        {"all four standard", std::nullopt,
         ScopeSet{"email", "openid", "profile", "offline_access", "address"},
         "email offline_access openid profile"},
        {"empty document list", std::nullopt, ScopeSet{}, "openid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(joined(resolve_scopes(c.configured, c.supported)), c.want);
    }
}

}  // namespace
}  // namespace kiv
