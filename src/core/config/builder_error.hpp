// The failure of building a ClientConfiguration.
#pragma once

#include <string>
#include <variant>

namespace kiv {

class ClientConfigurationBuilderError {
public:
    struct UninitializedField {
        const char* field;
    };
    struct ValidationError {
        std::string text;
    };

    template <class V>
    ClientConfigurationBuilderError(V v) : v_(std::move(v)) {}

    const std::variant<UninitializedField, ValidationError>& variant() const { return v_; }
    // "`field` must be initialized", or the validation text.
    std::string message() const;
    // "UninitializedField(\"field\")" or "ValidationError(\"text\")".
    std::string debug() const;

private:
    std::variant<UninitializedField, ValidationError> v_;
};

}  // namespace kiv
