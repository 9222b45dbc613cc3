// The access-token check. Input: 8 bytes of clock (big-endian seconds), then the token.
// Oracles: a token valid at some time is valid at every earlier time; the error text quotes no
// piece of the token or of its decoded segments.
#include "auth/access_token.hpp"
#include "support.hpp"
#include "util/base64.hpp"

namespace {

using kiv::fuzz::check;

// Fixed texts from which the decoder's error messages are built. echoed_piece is given this list
// so that a token piece equal to one of them is not counted as an echo.
const std::vector<std::string_view> kVocabulary = {
    "The access token is invalid: ",
    // The prefix joined to what can follow it: a piece may span the two.
    "The access token is invalid: InvalidToken",
    "The access token is invalid: ExpiredSignature",
    "The access token is invalid: Missing required claim: exp",
    "The access token is invalid: Base64 error: invalid byte ",
    "The access token is invalid: Base64 error: invalid length ",
    "The access token is invalid: Base64 error: invalid last symbol ",
    "The access token is invalid: UTF-8 error: ",
    "The access token is invalid: JSON error: ",
    "InvalidToken",
    "ExpiredSignature",
    "Missing required claim: exp",
    "Base64 error: invalid byte ",
    " at offset ",
    "invalid length ",
    "invalid last symbol ",
    "UTF-8 error: invalid UTF-8 in the header",
    "UTF-8 error: invalid UTF-8 in the claims",
    "JSON error: ",
    "invalid type: ",
    ", expected struct Header",
    ", expected a map of claims",
    "missing field `alg`",
    "a string for `typ`",
    "a string for `cty`",
    "a string for `kid`",
    "a string for `x5u`",
    "a string for `x5t`",
    "a string for `x5t#S256`",
    "unknown variant ",
    " for `alg`, ",
    "expected one of `HS256`, `HS384`, `HS512`, `ES256`, `ES384`, `RS256`, `RS384`, `RS512`, "
    "`PS256`, `PS384`, `PS512`, `EdDSA`",
    "null",
    "boolean",
    "integer",
    "number",
    "string",
    "array",
    "object",
    "recursion limit exceeded",
    "invalid JSON",
    // nlohmann's own texts
    "syntax error while parsing ",
    "object key",
    "object separator",
    "value",
    "array",
    " - invalid literal",
    " - unexpected ",
    "; expected ",
    "end of input",
    "'[', '{', or a literal",
    "string literal",
    "number literal",
    "invalid string: ",
    "control character",
    "must be escaped to \\u",
    "ill-formed UTF-8 byte",
    "missing or wrong low surrogate",
    "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF",
    "'\\u' must be followed by 4 hex digits",
    "forbidden character after backslash",
    "invalid number; expected digit after ",
    "'-'",
    "'.'",
    "exponent",
    "sign",
    "expected ']'",
    "expected '}'",
    "expected ':'",
    "; last read: '",
    "duplicate key `",
    "parse error at line ",
    ", column ",
};

// Fails if the message quotes the whole token or any dot-separated segment that decodes as
// unpadded base64url; a segment that does not decode is only covered as part of the whole token.
// Does nothing unless the secret-echo oracle is enabled.
void check_no_echo(std::string_view message, std::string_view token) {
    if (!kiv::fuzz::enabled("secret-echo")) return;
    auto fail_on = [&](std::string_view secret) {
        if (auto piece = kiv::fuzz::echoed_piece(message, secret, kVocabulary); !piece.empty()) {
            kiv::fuzz::fail("the error text quotes the token", std::string(message));
        }
    };
    fail_on(token);
    std::size_t start = 0;
    for (;;) {
        // When no dot is left, dot is npos and dot - start wraps to a huge count, which substr
        // clamps to the rest of the token. For "a.b" the segments are "a", then "b".
        const std::size_t dot = token.find('.', start);
        if (auto bytes = kiv::base64url_decode_nopad(token.substr(start, dot - start))) {
            fail_on(*bytes);
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t now = 0;
    // The first 8 bytes are read big-endian: bytes 0,0,0,0,0,0,1,0 give a clock of 256 seconds.
    for (int i = 0; i < 8; ++i) now = now << 8 | data[i];
    const std::string_view token = kiv::fuzz::as_text(data + 8, size - 8);
    // The same token is decoded at the fuzzed time and at time 0. An expired token is only
    // rejected later in time, so validity now must imply validity at 0.
    auto at_now = kiv::decode_access_token_jwt_at(token, now);
    auto at_zero = kiv::decode_access_token_jwt_at(token, 0);
    if (at_now) check(at_zero.has_value(), "valid now but not at time 0");
    // Only a failure has error text, so only failures are checked for echoes.
    if (!at_now) check_no_echo(at_now.error().message(), token);
    return 0;
}
