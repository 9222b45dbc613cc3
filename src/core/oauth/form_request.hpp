// The logins' form POSTs to an authorization server: the form bodies, the code exchange and the
// device authorization request. The requests take the HTTP client (redirects off, the usual
// total time-out).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "config/settings.hpp"
#include "net/form.hpp"
#include "net/http_client.hpp"
#include "oauth/response.hpp"
#include "util/result.hpp"

namespace kiv {

// The form bodies, fields in order.
FormFields authorization_code_form(const std::string& code, const std::string& verifier,
                                   const std::string& client_id, const std::string& redirect_uri);
FormFields device_authorization_form(const ScopeSet& scopes, const std::string& client_id);
FormFields device_token_form(const std::string& device_code, const std::string& client_id);

// A client as the logins need it: redirects not followed, the default total time-out (10 s) of
// the system's own requests.
Result<HttpClient, HttpError> build_toolkit_http_client();

// The request of a form POST with "Accept: application/json" and the form Content-Type.
HttpRequest oauth_form_request(std::string url, const FormFields& form);

// POSTs the form with "Accept: application/json" and the form Content-Type.
boost::asio::awaitable<Result<HttpResponse, OAuthRequestError>> post_oauth_form(HttpClient client,
                                                                                std::string url,
                                                                                FormFields form);

boost::asio::awaitable<Result<OAuthTokenResponse, OAuthRequestError>> exchange_authorization_code(
    HttpClient client, std::string token_url, FormFields form);

boost::asio::awaitable<Result<DeviceAuthorizationResponse, OAuthRequestError>>
request_device_authorization(HttpClient client, std::string device_authorization_url,
                             FormFields form);

}  // namespace kiv
