#include "auth/token_error.hpp"

namespace kiv {
namespace {

struct Message {
    std::string operator()(const TokenError::NoRefreshToken&) const {
        return "No refresh token is configured within the selected KIV credential.";
    }
    std::string operator()(const TokenError::NoAccessToken&) const {
        return "No access token has been requested.";
    }
    std::string operator()(const TokenError::NoCredentials&) const {
        return "Requested an access token for a configuration without credentials.";
    }
    std::string operator()(const TokenError::InvalidAccessToken& e) const {
        return "The access token is invalid: " + e.error.message();
    }
    std::string operator()(const TokenError::Fetch& e) const {
        return "Error fetching new token from the KIV API: " + e.error.message();
    }
    std::string operator()(const TokenError::ExternallyManaged& e) const {
        return "Failed to request an externally managed access token: " + e.message;
    }
    std::string operator()(const TokenError::Write& e) const {
        return std::string("Failed to write the new access token to the secrets file. Setting `") +
               kSecretsReadOnlyVar +
               "=true` in the environment will skip persistence of newly acquired tokens. Error "
               "details: " +
               e.error.message();
    }
    std::string operator()(const TokenError::Discovery& e) const {
        return "Failed to fetch the OIDC discovery document: " + e.error.message();
    }
};

}  // namespace

std::string TokenError::message() const { return std::visit(Message{}, v_); }

}  // namespace kiv
