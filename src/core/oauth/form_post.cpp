// The form bodies and their requests.
#include "oauth/form_post.hpp"

#include "util/base64.hpp"
#include "util/wipe.hpp"

namespace kiv {

// (Built field by field: an initializer list would leave its own copies of the codes behind.)
FormFields authorization_code_form(const std::string& code, const std::string& verifier,
                                   const std::string& client_id, const std::string& redirect_uri) {
    FormFields form;
    // Exactly five slots are reserved, so the vector never reallocates while the code and verifier
    // are added. No freed buffer is left holding them.
    form.reserve(5);
    form.emplace_back("grant_type", "authorization_code");
    form.emplace_back("code", code);
    form.emplace_back("code_verifier", verifier);
    form.emplace_back("client_id", client_id);
    form.emplace_back("redirect_uri", redirect_uri);
    return form;
}

FormFields device_authorization_form(const ScopeSet& scopes, const std::string& client_id) {
    // join_scopes puts the scopes into a single field. This form carries no secret, so an
    // initializer list is fine here.
    return {{"scope", join_scopes(scopes)}, {"client_id", client_id}};
}

FormFields device_token_form(const std::string& device_code, const std::string& client_id) {
    FormFields form;
    form.reserve(3);
    form.emplace_back("grant_type", "urn:ietf:params:oauth:grant-type:device_code");
    form.emplace_back("device_code", device_code);
    form.emplace_back("client_id", client_id);
    return form;
}

FormFields refresh_token_form(const std::string& client_id,
                              const SecretRefreshToken& refresh_token) {
    return {{"grant_type", "refresh_token"},
            {"client_id", client_id},
            {"refresh_token", refresh_token.expose()}};
}

FormFields client_credentials_form() { return {{"grant_type", "client_credentials"}}; }

std::string basic_authorization(const std::string& client_id, const ClientSecret& client_secret) {
    // Each buffer is sized once, so that no growing copy of the secret is left behind, and the
    // pieces are wiped.
    const std::string& secret = client_secret.expose();
    std::string plain;
    plain.reserve(client_id.size() + 1 + secret.size());
    plain += client_id;
    plain += ':';
    plain += secret;
    // This guard is declared after plain, so it is destroyed first and wipes plain before plain's
    // storage is freed. The guard on encoded below works the same way.
    const WipeOnExit wipe_plain(plain);
    std::string encoded = base64_encode(plain);
    const WipeOnExit wipe_encoded(encoded);
    std::string header;
    // 6 is the length of "Basic ". Example: client id "a" and secret "b" give plain "a:b", encoded
    // "YTpi" and the header "Basic YTpi".
    header.reserve(6 + encoded.size());
    header += "Basic ";
    header += encoded;
    return header;
}

HttpRequest form_post_request(std::string url, const FormFields& form) {
    return HttpRequest{.method = "POST",
                       .url = std::move(url),
                       .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                       .body = form_encode(form)};
}

HttpRequest oauth_form_request(std::string url, const FormFields& form) {
    HttpRequest request = form_post_request(std::move(url), form);
    // Accept is inserted at the front, so the headers go out as Accept, then Content-Type. The
    // method, URL and body are the ones form_post_request built.
    request.headers.emplace(request.headers.begin(), "Accept", "application/json");
    return request;
}

}  // namespace kiv
