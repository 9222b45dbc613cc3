// The one shape of an error enumeration: a std::variant of one struct per variant of the error,
// and texts (the message, a debug form) made by one std::visit over an overload set with one
// function per alternative. The set may have no catch-all, so an alternative added without its
// text does not compile.
//
// An error declares its alternatives in a struct of their own (the base must see them complete)
// and derives from VariantError of that struct, whose names it then carries:
//
//     struct FooErrorVariants {
//         struct Missing { std::string name; };
//         struct Cancelled {};
//         using Variant = std::variant<Missing, Cancelled>;
//     };
//     class FooError : public VariantError<FooErrorVariants> {
//       public:
//         using VariantError::VariantError;
//         std::string message() const {
//             return visit_text(Overload{
//                 [](const Missing& e) { return "missing " + e.name; },
//                 [](const Cancelled&) { return "cancelled"; },
//             });
//         }
//     };
#pragma once

#include <concepts>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kiv {

// An overload set made of lambdas.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

namespace detail {
// A type no overload set of texts may accept: one that does has a catch-all.
struct NotAnAlternative {};
}  // namespace detail

// The text of the alternative `v` holds: `per_alternative` must have a function for each one.
template <class... Alternatives, class Texts>
std::string visit_text(const std::variant<Alternatives...>& v, const Texts& per_alternative) {
    static_assert(!std::is_invocable_v<const Texts&, const detail::NotAnAlternative&>,
                  "one text per alternative: no catch-all overload");
    return std::visit(
        [&](const auto& alternative) -> std::string { return per_alternative(alternative); }, v);
}

template <class Alternatives>
class VariantError : public Alternatives {
  public:
    using Variant = typename Alternatives::Variant;

    // From any one alternative.
    template <class V>
        requires std::constructible_from<Variant, V&&> &&
                 (!std::derived_from<std::remove_cvref_t<V>, VariantError>)
    VariantError(V&& v) : v_(std::forward<V>(v)) {}

    const Variant& variant() const { return v_; }
    template <class V>
    bool is() const {
        return std::holds_alternative<V>(v_);
    }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&v_);
    }

  protected:
    // The text of the held alternative (see the free visit_text).
    template <class Texts>
    std::string visit_text(const Texts& per_alternative) const {
        return kiv::visit_text(v_, per_alternative);
    }

  private:
    Variant v_;
};

}  // namespace kiv
