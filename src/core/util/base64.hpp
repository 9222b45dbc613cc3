// Base64 (RFC 4648): the URL-safe alphabet without padding for JWT segments and PKCE, the
// standard alphabet with padding for the Basic authorization header.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kiv {

struct Base64Error {
    std::string text;
    const std::string& message() const { return text; }
};

// Strict: only A-Z a-z 0-9 '-' '_', no '=' padding, no white space, a length that is not
// 1 modulo 4, and zero bits after the last full byte.
Result<std::string, Base64Error> base64url_decode_nopad(std::string_view text);

std::string base64url_encode_nopad(std::string_view bytes);

// Standard alphabet with '=' padding.
std::string base64_encode(std::string_view bytes);

}  // namespace kiv
