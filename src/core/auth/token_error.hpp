// TokenError: the one error enumeration of every token operation.
#pragma once

#include <string>
#include <variant>

#include "auth/discovery_error.hpp"
#include "auth/jwt_error.hpp"
#include "config/secrets_write_error.hpp"
#include "net/http_error.hpp"

namespace kiv {

// The variable whose value "true" turns the token write-back off.
inline constexpr const char* kSecretsReadOnlyVar = "KIV_SECRETS_READ_ONLY";

class TokenError {
  public:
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
    };
    struct Write {
        SecretsWriteError error;
    };
    struct Discovery {
        DiscoveryError error;
    };
    using Variant = std::variant<NoRefreshToken, NoAccessToken, NoCredentials, InvalidAccessToken,
                                 Fetch, ExternallyManaged, Write, Discovery>;

    template <class V>
    TokenError(V v) : v_(std::move(v)) {}

    const Variant& variant() const { return v_; }
    template <class V>
    bool is() const {
        return std::holds_alternative<V>(v_);
    }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&v_);
    }
    // The fixed text of the variant, with the wrapped error's message where it has one.
    std::string message() const;

  private:
    Variant v_;
};

}  // namespace kiv
