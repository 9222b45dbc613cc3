// Watches memory given back through operator delete for a marker: a secret that reaches the
// allocator without being overwritten first shows up as a hit. The test binary replaces the
// global operator new and delete for this (not under the sanitizers, which own them).
//
//   test::FreeWatch watch("MARKER-1234567890");   // from here on, every freed block is scanned
//   ... work ...
//   EXPECT_EQ(watch.hits(), 0u);
//
// Frees on a thread that called FreeWatch::ignore_this_thread() (a test server's) are not
// scanned. Only one watch at a time.
#pragma once

#include <cstddef>
#include <string>

namespace kiv::test {

class FreeWatch {
  public:
    explicit FreeWatch(std::string marker);
    ~FreeWatch();
    FreeWatch(const FreeWatch&) = delete;
    FreeWatch& operator=(const FreeWatch&) = delete;

    std::size_t hits() const;
    static bool available();  // false under the sanitizers
    static void ignore_this_thread();
};

}  // namespace kiv::test
