// Finds secrets left in memory that goes back to the allocator: while a probe is armed, every
// block freed through operator delete is searched for the probe's markers before it is freed.
// The test binary replaces the global operator new and delete for this (malloc and free
// underneath, new blocks zeroed so that nothing is left over from an earlier owner); unarmed,
// the cost is one atomic load per delete.
//
// Blocks freed by code of the TOML library (its parser's own buffers, which the product cannot
// reach) and on threads that called ignore_this_thread() (a test server's, which keeps copies of
// what it received) are not searched: only the product's buffers are judged.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kiv::test {

class FreedMemoryProbe {
  public:
    // At most 8 markers of 8 to 255 bytes each.
    explicit FreedMemoryProbe(const std::vector<std::string>& markers);
    ~FreedMemoryProbe();
    FreedMemoryProbe(const FreedMemoryProbe&) = delete;
    FreedMemoryProbe& operator=(const FreedMemoryProbe&) = delete;

    // How many freed blocks held marker i so far.
    std::size_t hits(std::size_t i) const;
    // "marker 0: 2 blocks, ..." for the markers that were found; empty when none was.
    std::string report() const;

    // Defined apart from the allocator replacement (freed_memory_probe_thread.cpp), so that
    // the benchmarks can link the test servers without the replaced operator new.
    static void ignore_this_thread();
};

bool probe_ignores_this_thread() noexcept;

}  // namespace kiv::test
