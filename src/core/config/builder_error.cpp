#include "config/builder_error.hpp"

#include "util/text.hpp"

namespace kiv {

std::string ClientConfigurationBuilderError::message() const {
    if (const auto* u = std::get_if<UninitializedField>(&v_)) {
        return std::string("`") + u->field + "` must be initialized";
    }
    return std::get<ValidationError>(v_).text;
}

std::string ClientConfigurationBuilderError::debug() const {
    if (const auto* u = std::get_if<UninitializedField>(&v_)) {
        return "UninitializedField(" + debug_quote(u->field) + ")";
    }
    return "ValidationError(" + debug_quote(std::get<ValidationError>(v_).text) + ")";
}

}  // namespace kiv
