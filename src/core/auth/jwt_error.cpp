/*
 * Turns a JwtError into text. The stored detail is added only for the kinds that carry one.
 */
#include "auth/jwt_error.hpp"

namespace kiv {

std::string JwtError::message() const {
    switch (kind_) {
        case Kind::InvalidToken:
            return "InvalidToken";
        case Kind::ExpiredSignature:
            return "ExpiredSignature";
        case Kind::MissingRequiredClaim:
            return "Missing required claim: " + detail_;
        case Kind::Base64:
            return "Base64 error: " + detail_;
        case Kind::Utf8:
            return "UTF-8 error: " + detail_;
        case Kind::JsonDecode:
            return "JSON error: " + detail_;
    }
    // Reached only for a kind value outside the enumerators, which then reads as InvalidToken.
    return "InvalidToken";
}

}  // namespace kiv
