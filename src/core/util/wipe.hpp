// Overwriting secrets before their memory goes back to the allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/result.hpp"

namespace kiv {

// Zeroes the string's whole buffer, its short-string storage included (a short text lives inside
// the object, where moving it out copies rather than steals it), then empties it.
void wipe(std::string& s) noexcept;

// Wipes a string when the scope ends, however it ends.
class WipeOnExit {
  public:
    explicit WipeOnExit(std::string& s) noexcept : s_(s) {}
    ~WipeOnExit() { wipe(s_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

  private:
    std::string& s_;
};

// Reads an open descriptor to its end into one buffer of `size_hint` + 1 bytes, so that a file
// of the expected size is read without a copy; a buffer that must grow is copied and the old one
// wiped, so no unwiped copy of the content goes back to the allocator. Fails with the errno of a
// failed read (EINTR retried), or EFBIG once more than `limit` bytes are there. The descriptor
// stays open.
Result<std::string, int> read_to_end_wiped(int fd, std::size_t size_hint,
                                           std::size_t limit = SIZE_MAX);

}  // namespace kiv
