#include <gtest/gtest.h>

#include "auth/token_error.hpp"
#include "support/variant_coverage.hpp"

namespace kiv {
namespace {

TEST(TokenError, MessagesOfEveryVariant) {
    HttpError http = HttpError::status_error(400, "https://issuer.example/token");
    SecretsWriteError write = SecretsWriteError::MissingTable{"credentials.default.token_payload"};
    DiscoveryError discovery = DiscoveryError::InvalidIssuerUrl{"relative URL without a base"};
    struct Case {
        TokenError error;
        std::string want;
    } cases[] = {
        {TokenError::NoRefreshToken{},
         "No refresh token is configured within the selected KIV credential."},
        {TokenError::NoAccessToken{}, "No access token has been requested."},
        {TokenError::NoCredentials{},
         "Requested an access token for a configuration without credentials."},
        {TokenError::InvalidAccessToken{JwtError(JwtError::Kind::ExpiredSignature)},
         "The access token is invalid: ExpiredSignature"},
        {TokenError::InvalidAccessToken{JwtError(JwtError::Kind::MissingRequiredClaim, "exp")},
         "The access token is invalid: Missing required claim: exp"},
        {TokenError::Fetch{http}, "Error fetching new token from the KIV API: " + http.message()},
        {TokenError::ExternallyManaged{"command exited with exit status: 3"},
         "Failed to request an externally managed access token: command exited with exit status: "
         "3"},
        {TokenError::Write{write},
         "Failed to write the new access token to the secrets file. Setting "
         "`KIV_SECRETS_READ_ONLY=true` in the environment will skip persistence of newly acquired "
         "tokens. Error details: " +
             write.message()},
        {TokenError::Discovery{discovery},
         "Failed to fetch the OIDC discovery document: " + discovery.message()},
    };
    test::expect_error_texts(cases);
}

TEST(TokenError, JwtErrorTexts) {
    using K = JwtError::Kind;
    struct Case {
        JwtError error;
        std::string want;
    } cases[] = {
        {JwtError(K::InvalidToken), "InvalidToken"},
        {JwtError(K::ExpiredSignature), "ExpiredSignature"},
        {JwtError(K::MissingRequiredClaim, "exp"), "Missing required claim: exp"},
        {JwtError(K::Base64, "invalid byte"), "Base64 error: invalid byte"},
        {JwtError(K::Utf8, "bad"), "UTF-8 error: bad"},
        {JwtError(K::JsonDecode, "eof"), "JSON error: eof"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.want);
}

}  // namespace
}  // namespace kiv
