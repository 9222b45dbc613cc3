// Token and device responses. Input: an optional first line "<status>[ <Content-Type>]" (three
// digits), then the body; without it a 200 with a JSON Content-Type. Oracles: an accepted
// response holds exactly the body's fields; the two grant readers agree with the login reader;
// the texts of the errors quote no token of the body.
#include "net/url.hpp"
#include "oauth/response.hpp"
#include "support.hpp"

namespace {

using kiv::Json;
using kiv::fuzz::check;

// The fixed pieces that the readers' error texts are built from, handed to echoed_piece together
// with each token text.
const std::vector<std::string_view> kVocabulary = {
    "access_token",
    "refresh_token",
    "token_type",
    "struct RefreshTokenResponse",
    "struct ClientCredentialsResponse",
    "missing field `",
    "invalid type: ",
    ", expected ",
    "a string for `",
    "syntax error while parsing ",
    "object key",
    "object separator",
    "value",
    " - invalid literal",
    " - unexpected ",
    "end of input",
    "'[', '{', or a literal",
    "string literal",
    "number literal",
    "invalid string: ",
    "control character",
    "must be escaped to \\u",
    "ill-formed UTF-8 byte",
    "; last read: '",
    "duplicate key `",
    "parse error at line ",
    ", column ",
    "recursion limit exceeded",
    "invalid JSON",
};

// The texts after "access_token": and "refresh_token": up to the next quote, as a hostile or
// broken server may send them: what an error text must never repeat.
std::vector<std::string_view> token_texts(std::string_view body) {
    // For each occurrence of either quoted key, skips spaces and colons and takes the text up to
    // the next quote, ignoring escapes: {"access_token": "abc"} gives "abc". A value that does not
    // start with a quote is skipped. With no closing quote, the rest of the body is taken.
    std::vector<std::string_view> out;
    for (std::string_view key : {"\"access_token\"", "\"refresh_token\""}) {
        for (std::size_t at = body.find(key); at != std::string_view::npos;
             at = body.find(key, at + 1)) {
            std::size_t i = at + key.size();
            while (i < body.size() && (body[i] == ' ' || body[i] == ':')) ++i;
            if (i >= body.size() || body[i] != '"') continue;
            const std::size_t end = body.find('"', i + 1);
            out.push_back(body.substr(i + 1, end == std::string_view::npos ? end : end - i - 1));
        }
    }
    return out;
}

// Runs only under "secret-echo". It looks for the token texts whether or not the body is valid
// JSON, so broken bodies are covered too.
void check_no_echo(std::string_view message, std::string_view body) {
    if (!kiv::fuzz::enabled("secret-echo")) return;
    for (std::string_view token : token_texts(body)) {
        if (!kiv::fuzz::echoed_piece(message, token, kVocabulary).empty()) {
            kiv::fuzz::fail("a token response's error text quotes a token", message);
        }
    }
}

// Gives nullopt both when the key is missing and when its value is not a string. Comparing it with
// a reader's optional therefore treats those two cases alike.
std::optional<std::string> string_field(const Json& j, const char* key) {
    if (!j.contains(key) || !j.at(key).is_string()) return std::nullopt;
    return j.at(key).get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = kiv::fuzz::as_text(data, size);
    kiv::HttpResponse response;
    response.status = 200;
    response.headers.emplace_back("Content-Type", "application/json");
    // The status line is taken only when the input has a newline and begins with three digits
    // followed by a space or a newline. "401 text/plain\n{...}" gives status 401 and Content-Type
    // "text/plain". "204\n{}" gives status 204 and no Content-Type header at all.
    if (text.size() >= 4 && text.find('\n') != std::string_view::npos &&
        std::isdigit(static_cast<unsigned char>(text[0])) &&
        std::isdigit(static_cast<unsigned char>(text[1])) &&
        std::isdigit(static_cast<unsigned char>(text[2])) && (text[3] == ' ' || text[3] == '\n')) {
        const std::size_t nl = text.find('\n');
        response.status = (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
        response.headers.clear();
        if (text[3] == ' ') response.headers.emplace_back("Content-Type", text.substr(4, nl - 4));
        // The body begins after the first newline, so the status line never reaches the readers.
        text.remove_prefix(nl + 1);
    }
    response.body = std::string(text);
    // The lenient parse, discarded on failure, is the reference for which fields the body holds.
    const Json json = Json::parse(text.begin(), text.end(), nullptr, false);

    // The two grant readers see only the body text, never the status or Content-Type.
    auto refresh = kiv::read_json_object(text, kiv::kRefreshTokenObject);
    auto client = kiv::read_json_object(text, kiv::kClientCredentialsObject);
    if (refresh) {
        check(json.is_object(), "a refresh response that is no JSON object was accepted");
        check(string_field(json, "access_token") == refresh->access_token.expose(),
              "the refresh response's access token differs from the body's");
        const auto rt = string_field(json, "refresh_token");
        check(rt.has_value() == refresh->refresh_token.has_value() &&
                  (!rt || *rt == refresh->refresh_token->expose()),
              "the refresh response's refresh token differs from the body's");
    } else {
        check_no_echo(refresh.error().message(), text);
    }
    // Whatever the refresh grant accepts, the client-credentials grant must accept too.
    if (refresh) check(client.has_value(), "a refresh response that the other grant refuses");
    if (client) {
        check(string_field(json, "access_token") == client->access_token.expose(),
              "the client-credentials response's access token differs from the body's");
    } else {
        check_no_echo(client.error().message(), text);
    }

    // The login reader gets the whole response, so the status and Content-Type bear on its verdict
    // as well as the body.
    auto token = kiv::read_answer(response, kiv::OAuthAnswers{}, kiv::kOAuthTokenObject);
    if (token) {
        check(response.status == 200, "a token response accepted with another status");
        check(client.has_value(), "the login reader accepted what the grant reader refuses");
        check(token->access_token.expose() == client->access_token.expose(),
              "the two readers read different access tokens");
    } else {
        const std::string message = token.error().message();
        // A parse error must show only its fixed text, whatever the body held.
        if (token.error().get_if<kiv::OAuthRequestError::Parse>()) {
            check(message == "Failed to parse server response", "a parse error shows its detail",
                  message);
        }
    }

    auto device = kiv::read_answer(response, kiv::OAuthAnswers{}, kiv::kDeviceAuthorizationObject);
    if (device) {
        check(json.is_object(), "a device response that is no JSON object was accepted");
        check(string_field(json, "device_code") == device->device_code &&
                  string_field(json, "user_code") == device->user_code,
              "the device response's codes differ from the body's");
        check(json.at("expires_in").get<std::uint64_t>() == device->expires_in,
              "the device response's expires_in differs from the body's");
        // An accepted interval is positive unless the body itself gives 0.
        check(device->interval > 0 || (json.contains("interval") && json.at("interval") == 0),
              "an interval of zero that the body did not give");
        check(kiv::Url::parse(device->verification_uri).has_value(),
              "an accepted verification URI does not parse");
    } else {
        (void)device.error().message();
    }
    return 0;
}
