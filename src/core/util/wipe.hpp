// Overwriting secrets before their memory goes back to the allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace kiv {

// Zeroes the string's whole buffer, its short-string storage included (a short text lives inside
// the object, where moving it out copies rather than steals it), then empties it.
void wipe(std::string& s) noexcept;
// Zeroes `size` bytes at `p` (a null `p` with size 0 is fine).
void wipe_bytes(void* p, std::size_t size) noexcept;

// Wipes a value with `Wipe` when the scope ends, however it ends.
template <class T, void (*Wipe)(T&) noexcept>
class ScopedWipe {
  public:
    explicit ScopedWipe(T& value) noexcept : value_(value) {}
    ~ScopedWipe() { Wipe(value_); }
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;

  private:
    T& value_;
};

// Wipes a string when the scope ends.
using WipeOnExit = ScopedWipe<std::string, wipe>;

// A string that wipes its buffer whenever it lets it go (destroyed, assigned over, moved from while
// short): for the secrets that pass through code written for plain strings, such as the logins'
// codes and verifier. Growing it in place still frees the old buffer unwiped: build it whole.
class WipedString : public std::string {
  public:
    // Implicit, so that a field of this type takes a plain string as before.
    WipedString() = default;
    WipedString(std::string text) noexcept : std::string(std::move(text)) { wipe(text); }
    WipedString(const char* text) : std::string(text) {}
    explicit WipedString(std::string_view text) : std::string(text) {}
    WipedString(const WipedString&) = default;
    WipedString(WipedString&& other) noexcept : std::string(std::move(other)) { wipe(other); }
    WipedString& operator=(const WipedString& other) {
        if (this != &other) {
            wipe(*this);
            std::string::operator=(other);
        }
        return *this;
    }
    WipedString& operator=(WipedString&& other) noexcept {
        if (this != &other) {
            wipe(*this);
            std::string::operator=(std::move(other));
            wipe(other);
        }
        return *this;
    }
    ~WipedString() { wipe(*this); }
};

// An allocator that zeroes every block before handing it back: for containers of a library
// (Beast's buffers and header fields) that hold secrets in storage the product cannot reach.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe_bytes(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
        return true;
    }
};

// Reads an open descriptor to its end into one buffer of `size_hint` + 1 bytes, so that a file
// of the expected size is read without a copy; a buffer that must grow is copied and the old one
// wiped, so no unwiped copy of the content goes back to the allocator. Fails with the errno of a
// failed read (EINTR retried), or EFBIG once more than `limit` bytes are there. The descriptor
// stays open.
Result<std::string, int> read_to_end_wiped(int fd, std::size_t size_hint,
                                           std::size_t limit = SIZE_MAX);

// The largest configuration file read: a bound on what a path pointing at a huge or endless file
// can cost.
inline constexpr std::size_t kConfigFileSizeLimit = 16 * 1024 * 1024;

// Why a file was not read whole.
struct FileReadFailure {
    enum class Kind {
        Os,          // `error` holds the errno (EISDIR for a directory)
        NotRegular,  // a FIFO, device or socket
        TooLarge,    // more than the limit
    };
    Kind kind = Kind::Os;
    int error = 0;
};

// Reads the regular file at `path`, of at most `limit` bytes, as read_to_end_wiped does. Opened
// non-blocking and never as a controlling terminal, and checked on the open descriptor, so that
// a FIFO or device standing at the path (even one put there after a check of the path) neither
// blocks the read nor feeds it without end.
Result<std::string, FileReadFailure> read_regular_file_wiped(const std::filesystem::path& path,
                                                             std::size_t limit);

}  // namespace kiv
