// The failures of decoding and checking an access token as a JWT.
#pragma once

#include <string>

namespace kiv {

class JwtError {
  public:
    enum class Kind {
        InvalidToken,
        ExpiredSignature,
        MissingRequiredClaim,
        Base64,
        Utf8,
        JsonDecode
    };

    JwtError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind() const { return kind_; }
    // The claim name of MissingRequiredClaim, the decoder's detail of Base64, Utf8 and Json.
    const std::string& detail() const { return detail_; }

    // "InvalidToken", "ExpiredSignature", "Missing required claim: exp", "Base64 error: ...",
    // "UTF-8 error: ..." or "JSON error: ...".
    std::string message() const;

  private:
    Kind kind_;
    std::string detail_;
};

}  // namespace kiv
