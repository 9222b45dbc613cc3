// Overwriting secrets before their memory goes back to the allocator.
#pragma once

#include <string>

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

}  // namespace kiv
