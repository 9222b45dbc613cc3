// Whether a table of cases has a row for each alternative of a variant: a table of error texts
// compares itself with the error's variant, so that an alternative added later fails the table.
#pragma once

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace kiv::test {

// The type's name as the source spells it, for a failure message.
inline std::string type_name(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// The names of the alternatives that no row holds in the variant `variant_of` reads from it;
// empty when the rows cover them all.
template <class Rows, class VariantOf>
std::vector<std::string> alternatives_without_a_row(const Rows& rows, VariantOf variant_of) {
    using Variant = std::remove_cvref_t<decltype(variant_of(*std::begin(rows)))>;
    std::vector<bool> covered(std::variant_size_v<Variant>);
    for (const auto& row : rows) covered.at(variant_of(row).index()) = true;
    std::vector<std::string> missing;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((covered[I]
              ? void()
              : missing.push_back(type_name(typeid(std::variant_alternative_t<I, Variant>)))),
         ...);
    }(std::make_index_sequence<std::variant_size_v<Variant>>{});
    return missing;
}

// That the rows cover every alternative of the variant `variant_of` reads from each.
template <class Rows, class VariantOf>
void expect_every_alternative(const Rows& rows, VariantOf variant_of) {
    EXPECT_EQ(alternatives_without_a_row(rows, variant_of), std::vector<std::string>{});
}

// The check of a table of error texts: each row's `error` shows its `want`, and the rows cover
// every alternative of the error's variant.
template <class Rows>
void expect_error_texts(const Rows& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.want);
        EXPECT_EQ(row.error.message(), row.want);
    }
    expect_every_alternative(rows,
                             [](const auto& row) -> const auto& { return row.error.variant(); });
}

}  // namespace kiv::test
