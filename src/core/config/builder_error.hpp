// The failure of building a ClientConfiguration.
#pragma once

#include <string>
#include <variant>

#include "util/variant_error.hpp"

namespace kiv {

// The variants of ClientConfigurationBuilderError.
struct ClientConfigurationBuilderErrorVariants {
    struct UninitializedField {
        const char* field;
    };
    struct ValidationError {
        std::string text;
    };
    using Variant = std::variant<UninitializedField, ValidationError>;
};

class ClientConfigurationBuilderError
    : public VariantError<ClientConfigurationBuilderErrorVariants> {
  public:
    using VariantError::VariantError;
    // "`field` must be initialized", or the validation text.
    std::string message() const;
    // "UninitializedField(\"field\")" or "ValidationError(\"text\")".
    std::string debug() const;
};

}  // namespace kiv
