// TokenError: the one error enumeration of every token operation.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "auth/jwt_error.hpp"
#include "config/secrets_write_error.hpp"
#include "net/http_error.hpp"
#include "oauth/discovery_error.hpp"
#include "util/variant_error.hpp"

namespace kiv {

// The variable whose value "true" turns the token write-back off.
inline constexpr const char* kSecretsReadOnlyVar = "KIV_SECRETS_READ_ONLY";

// The variants of TokenError.
struct TokenErrorVariants {
    struct NoRefreshToken {};
    struct NoAccessToken {};
    struct NoCredentials {};
    struct InvalidAccessToken {
        JwtError error;
    };
    struct Fetch {
        HttpError error;
    };
    struct ExternallyManaged {
        std::string message;  // the refresh callable's failure text
        // What the callable raised, when the caller's layer kept it.
        std::shared_ptr<const ForeignError> raised = nullptr;
    };
    struct Write {
        SecretsWriteError error;
    };
    struct Discovery {
        DiscoveryError error;
    };
    using Variant = std::variant<NoRefreshToken, NoAccessToken, NoCredentials, InvalidAccessToken,
                                 Fetch, ExternallyManaged, Write, Discovery>;
};

class TokenError : public VariantError<TokenErrorVariants> {
  public:
    using VariantError::VariantError;
    // The fixed text of the variant, with the wrapped error's message where it has one.
    std::string message() const;
    // What lies beneath the message: the transport's or the server's account, or the refresh
    // callable's own error.
    OptionalCause cause() const;
};

}  // namespace kiv
