/*
 * Renders the builder failure for users and for debugging: each visits whichever variant it holds,
 * message giving plain text and debug a variant-named form with the text quoted by debug_quote.
 */
#include "config/builder_error.hpp"

#include "util/text.hpp"

namespace kiv {

std::string ClientConfigurationBuilderError::message() const {
    return visit_text(Overload{
        [](const UninitializedField& e) {
            return std::string("`") + e.field + "` must be initialized";
        },
        [](const ValidationError& e) { return e.text; },
    });
}

std::string ClientConfigurationBuilderError::debug() const {
    return visit_text(Overload{
        [](const UninitializedField& e) {
            return "UninitializedField(" + debug_quote(e.field) + ")";
        },
        [](const ValidationError& e) { return "ValidationError(" + debug_quote(e.text) + ")"; },
    });
}

}  // namespace kiv
