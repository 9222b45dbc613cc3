// Result<T, E>: the value of an operation or the error value it failed with.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "util/invariant.hpp"

namespace kiv {

// Marks an argument as the error rather than the value when a Result is constructed from it; build
// one with err().
template <class E>
struct Err {
    E error;
};

// Decays its argument, so err("text") gives Err<const char*>, which converts to any E
// constructible from it.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

// The value type of Status; any two Units compare equal.
struct Unit {
    friend bool operator==(Unit, Unit) { return true; }
};

template <class T, class E>
class [[nodiscard]] Result {
  public:
    using value_type = T;
    using error_type = E;

    // Result and Err<E> are excluded, so copies and error wrappers never take the value path. A
    // bare argument always becomes the value, even when T and E are the same type.
    template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, Result> &&
                                                !std::is_same_v<std::decay_t<U>, Err<E>>,
                                            int> = 0>
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    // Accepts any Err<F> whose payload can build an E, so err(std::string(...)) fits Result<T,
    // std::string>.
    template <class F, std::enable_if_t<std::is_constructible_v<E, F&&>, int> = 0>
    Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // Reading the wrong alternative calls invariant_violated, which throws InvariantViolation
    // before std::get is reached.
    T& value() & { return check_value(), std::get<0>(v_); }
    const T& value() const& { return check_value(), std::get<0>(v_); }
    T&& value() && { return check_value(), std::get<0>(std::move(v_)); }
    E& error() & { return check_error(), std::get<1>(v_); }
    const E& error() const& { return check_error(), std::get<1>(v_); }
    E&& error() && { return check_error(), std::get<1>(std::move(v_)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

  private:
    void check_value() const {
        if (!has_value()) invariant_violated("Result holds an error, not a value");
    }
    void check_error() const {
        if (has_value()) invariant_violated("Result holds a value, not an error");
    }
    std::variant<T, E> v_;
};

// Shorthand for operations that succeed with nothing.
template <class E>
using Status = Result<Unit, E>;

}  // namespace kiv
