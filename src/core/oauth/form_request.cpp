// The logins' form POSTs.
#include "oauth/form_request.hpp"

namespace kiv {
namespace {

namespace asio = boost::asio;
using R = OAuthRequestError;

}  // namespace

// (Built field by field: an initializer list would leave its own copies of the codes behind.)
FormFields authorization_code_form(const std::string& code, const std::string& verifier,
                                   const std::string& client_id, const std::string& redirect_uri) {
    FormFields form;
    // Exactly five slots are reserved, so adding the code and verifier never reallocates the
    // vector and leaves no freed buffer holding them.
    form.reserve(5);
    form.emplace_back("grant_type", "authorization_code");
    form.emplace_back("code", code);
    form.emplace_back("code_verifier", verifier);
    form.emplace_back("client_id", client_id);
    form.emplace_back("redirect_uri", redirect_uri);
    return form;
}

FormFields device_authorization_form(const ScopeSet& scopes, const std::string& client_id) {
    return {{"scope", join_scopes(scopes)}, {"client_id", client_id}};
}

FormFields device_token_form(const std::string& device_code, const std::string& client_id) {
    FormFields form;
    form.reserve(3);
    // This is the RFC 8628 device-code grant type. device_code is the one secret field here, which
    // is why the form is built one field at a time.
    form.emplace_back("grant_type", "urn:ietf:params:oauth:grant-type:device_code");
    form.emplace_back("device_code", device_code);
    form.emplace_back("client_id", client_id);
    return form;
}

// Redirects are off, so the answer comes from the endpoint that was named. If the client cannot be
// built, build's HttpError is returned to the caller.
Result<HttpClient, HttpError> build_toolkit_http_client() {
    // The default time-out: a server that never answers must not hold a login for ever.
    return HttpClient::build(HttpClientOptions{.follow_redirects = false});
}

HttpRequest oauth_form_request(std::string url, const FormFields& form) {
    return HttpRequest{.method = "POST",
                       .url = std::move(url),
                       .headers = {{"Accept", "application/json"},
                                   {"Content-Type", "application/x-www-form-urlencoded"}},
                       .body = form_encode(form)};
}

asio::awaitable<Result<HttpResponse, OAuthRequestError>> post_oauth_form(HttpClient client,
                                                                         std::string url,
                                                                         FormFields form) {
    // form is a by-value parameter kept in the coroutine frame. The guard wipes it on every way
    // out of the coroutine, including a failed send.
    const WipeFormOnExit wipe_form(form);  // codes, the verifier
    HttpRequest request = oauth_form_request(std::move(url), form);
    auto sent = co_await client.send(std::move(request));
    // A send that got no response becomes the Request variant. It keeps the HttpError so that
    // cause() can report it.
    if (!sent) co_return err(R(R::Request{std::move(sent).error()}));
    // Any received response counts as success here, whatever its status. The reader that each
    // caller runs next decides what the status and body mean.
    co_return std::move(*sent);
}

asio::awaitable<Result<OAuthTokenResponse, OAuthRequestError>> exchange_authorization_code(
    HttpClient client, std::string token_url, FormFields form) {
    auto response = co_await post_oauth_form(client, std::move(token_url), std::move(form));
    // The transport error passes through unchanged. Only a response that was actually received
    // goes on to be read.
    if (!response) co_return err(std::move(response).error());
    co_return read_token_response(*response);
}

asio::awaitable<Result<DeviceAuthorizationResponse, OAuthRequestError>>
request_device_authorization(HttpClient client, std::string device_authorization_url,
                             FormFields form) {
    auto response =
        co_await post_oauth_form(client, std::move(device_authorization_url), std::move(form));
    if (!response) co_return err(std::move(response).error());
    co_return read_device_authorization_response(*response);
}

}  // namespace kiv
