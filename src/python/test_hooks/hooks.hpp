// Test hooks (see hooks.cpp): exported C symbols that only a build with -DKIV_TEST_HOOKS=ON has.
#pragma once

#define KIV_TEST_HOOK extern "C" __attribute__((visibility("default")))
