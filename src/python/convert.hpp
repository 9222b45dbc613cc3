// Conversion of Python arguments into records, the "while processing" note, and the borrow
// counter of the mutable classes.
#pragma once

#include "ref.hpp"

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kiv::py {

// Raises TypeError "'{type}' object is not an instance of '{expected}'" ("'None' is not an
// instance of '{expected}'" for None) and throws ErrorAlreadySet.
[[noreturn]] void raise_not_instance(PyObject* object, const char* expected);

// Attaches the note "while processing '{name}'" to the current exception.
void add_processing_note(const char* name) noexcept;

// Runs one argument's conversion; whatever it raises carries the note naming the argument.
template <class F>
auto convert_argument(const char* name, F&& conversion) -> decltype(conversion()) {
    try {
        return conversion();
    } catch (const ErrorAlreadySet&) {
        add_processing_note(name);
        throw;
    }
}

// The UTF-8 text of a str (an encoding error for lone surrogates).
std::string str_to_utf8(PyObject* str);
// The text of a str with every character that UTF-8 cannot encode (a lone surrogate) replaced by
// U+FFFD.
std::string str_to_utf8_lossy(PyObject* str);
// A new str from UTF-8 text.
Ref utf8_to_str(std::string_view text);

// String rule: a str (or subclass) gives its text, anything else raises TypeError.
std::string extract_string(PyObject* object);

// Scopes rule: None gives nothing; a set or frozenset of str gives the sorted texts.
std::optional<std::set<std::string>> extract_scopes(PyObject* object);

// The borrow state of a mutable instance: 0 free, > 0 readers, -1 one writer.
class BorrowFlag {
  public:
    bool try_read() noexcept {
        int current = count_.load(std::memory_order_relaxed);
        while (current != -1) {
            if (count_.compare_exchange_weak(current, current + 1, std::memory_order_acquire)) {
                return true;
            }
        }
        return false;
    }
    void end_read() noexcept { count_.fetch_sub(1, std::memory_order_release); }
    bool try_write() noexcept {
        int expected = 0;
        return count_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
    }
    void end_write() noexcept { count_.store(0, std::memory_order_release); }

  private:
    std::atomic<int> count_{0};
};

// A reader borrow for a scope; raises RuntimeError "Already mutably borrowed" when written.
class ReadBorrow {
  public:
    explicit ReadBorrow(BorrowFlag& flag);
    ~ReadBorrow() { flag_.end_read(); }
    ReadBorrow(const ReadBorrow&) = delete;
    ReadBorrow& operator=(const ReadBorrow&) = delete;

  private:
    BorrowFlag& flag_;
};

// The writer borrow for a scope; raises RuntimeError "Already borrowed" when borrowed.
class WriteBorrow {
  public:
    explicit WriteBorrow(BorrowFlag& flag);
    ~WriteBorrow() { flag_.end_write(); }
    WriteBorrow(const WriteBorrow&) = delete;
    WriteBorrow& operator=(const WriteBorrow&) = delete;

  private:
    BorrowFlag& flag_;
};

}  // namespace kiv::py
