#include <gtest/gtest.h>

#include "support/test_util.hpp"
#include "util/expand.hpp"

namespace kiv {
namespace {

TEST(ExpandEnvRefs, Table) {
    test::ScopedEnv env;
    env.set("KIV_T_A", "alpha")
        .set("KIV_T_EMPTY", "")
        .set("KIV_T_BAD", "x\xff")
        .unset("KIV_T_UNSET");
    env.set("KIV_T_\xc3\xa9", "accent");
    struct Case {
        std::string in, out;
    } ok[] = {
        {"plain/path", "plain/path"},
        {"$KIV_T_A", "alpha"},
        {"${KIV_T_A}", "alpha"},
        {"/x/$KIV_T_A/y", "/x/alpha/y"},
        {"$KIV_T_A.toml", "alpha.toml"},   // "." ends a name
        {"${KIV_T_UNSET:-fb}/s", "fb/s"},  // fallback for unset
        {"${KIV_T_BAD:-fb}", "fb"},        // and for not UTF-8
        {"${KIV_T_EMPTY:-fb}", ""},        // a set empty value wins
        {"${KIV_T_A:-fb}", "alpha"},
        {"${KIV_T_UNSET:-a:-b}", "a:-b"},  // split at the first ":-"
        {"${KIV_T_UNSET:-}", ""},
        {"$$KIV_T_A", "$KIV_T_A"},
        {"a$", "a$"},
        {"$/x", "$/x"},
        {"${KIV_T_A", "${KIV_T_A"},  // no closing brace
        {"~/x", "~/x"},
        {"$KIV_T_\xc3\xa9/z", "accent/z"},  // names are Unicode alphanumerics
    };
    for (const auto& c : ok) {
        SCOPED_TRACE(c.in);
        auto r = expand_env_refs(c.in);
        ASSERT_TRUE(r) << r.error().name;
        EXPECT_EQ(*r, c.out);
    }
    struct Bad {
        std::string in, name;
        EnvValue::State state;
    } bad[] = {
        {"$KIV_T_UNSET", "KIV_T_UNSET", EnvValue::State::Unset},
        {"${KIV_T_UNSET}/x", "KIV_T_UNSET", EnvValue::State::Unset},
        {"${:-x}", ":-x", EnvValue::State::Unset},              // ":-" first is part of the name
        {"${${KIV_T_A}", "${KIV_T_A", EnvValue::State::Unset},  // up to the first "}"
        {"$KIV_T_BAD", "KIV_T_BAD", EnvValue::State::NotUnicode},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.in);
        auto r = expand_env_refs(c.in);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().name, c.name);
        EXPECT_EQ(r.error().value.state, c.state);
    }
}

}  // namespace
}  // namespace kiv
