// The form POSTs to an authorization server's endpoints: the form bodies, their requests, and
// the one way they are sent and answered.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "net/form.hpp"
#include "net/http_client.hpp"
#include "net/http_transport.hpp"
#include "oauth/response.hpp"
#include "util/result.hpp"
#include "util/scopes.hpp"
#include "util/secret.hpp"

namespace kiv {

// The form bodies, fields in order.
FormFields authorization_code_form(const std::string& code, const std::string& verifier,
                                   const std::string& client_id, const std::string& redirect_uri);
FormFields device_authorization_form(const ScopeSet& scopes, const std::string& client_id);
FormFields device_token_form(const std::string& device_code, const std::string& client_id);
// grant_type, client_id, refresh_token; and grant_type alone.
FormFields refresh_token_form(const std::string& client_id,
                              const SecretRefreshToken& refresh_token);
FormFields client_credentials_form();
// "Basic " and the standard base64 of client_id ":" client_secret, neither form-encoded.
std::string basic_authorization(const std::string& client_id, const ClientSecret& client_secret);

// The client of the logins' requests: redirects not followed, the default total time-out (10 s)
// of the system's own requests, so that a server that never answers cannot hold a login.
inline constexpr HttpClientOptions kLoginClientOptions{.follow_redirects = false};

// A POST of the form with its Content-Type; the token grants send it as it is.
HttpRequest form_post_request(std::string url, const FormFields& form);
// The same asking for JSON ("Accept: application/json"), as the logins send it.
HttpRequest oauth_form_request(std::string url, const FormFields& form);

// Sends the request through the transport and reads the answer's one JSON object by the rule:
// the grants' HttpStatusAnswers or the logins' OAuthAnswers (oauth/response.hpp).
template <class T, class Rule>
boost::asio::awaitable<Result<T, typename Rule::Error>> post_form(HttpTransport transport,
                                                                  HttpRequest request, Rule rule,
                                                                  ObjectReading<T> object) {
    auto sending = transport(std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent) co_return err(no_answer(std::move(sent).error(), rule));
    co_return read_answer(*sent, rule, object);
}

}  // namespace kiv
