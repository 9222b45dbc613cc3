// The Python classes of the submodule `configuration`: their process-wide type objects and the
// conversions between records and instances. Every function needs the interpreter lock.
#pragma once

#include "ref.hpp"

#include <optional>

#include "auth/dispatcher.hpp"
#include "auth/session.hpp"
#include "client/builder.hpp"
#include "client/configuration.hpp"
#include "config/secrets.hpp"
#include "config/settings.hpp"
#include "convert.hpp"
#include "util/secret.hpp"

namespace kiv::py {

// Type objects (borrowed), each made on first use and kept for the process.
PyTypeObject* client_configuration_type_object();
PyTypeObject* client_configuration_builder_type_object();
PyTypeObject* client_secret_type_object();
PyTypeObject* secret_access_token_type_object();
PyTypeObject* secret_refresh_token_type_object();
PyTypeObject* client_credentials_type_object();
PyTypeObject* auth_server_type_object();
PyTypeObject* refresh_token_type_object();
PyTypeObject* externally_managed_type_object();
PyTypeObject* oauth_session_type_object();
PyTypeObject* auth_tokens_type_object();
PyTypeObject* token_dispatcher_type_object();

// Records to new instances.
Ref to_python(ClientSecret value);
Ref to_python(SecretAccessToken value);
Ref to_python(SecretRefreshToken value);
Ref to_python(ClientCredentials value);
Ref to_python(AuthServer value);
Ref to_python(RefreshToken value);
Ref to_python(ExternallyManaged value);
Ref to_python(AuthTokens value);
// A new TokenDispatcher object sharing the dispatcher's handles.
Ref to_python(TokenDispatcher value);
Ref oauth_session_into_python(OAuthSession session);

// A copy of the session of an OAuthSession instance; any other object raises the instance
// rule's TypeError.
OAuthSession oauth_session_from_python(PyObject* object);

// The record inside an instance of the class, or nullptr for any other object.
const ClientSecret* as_client_secret(PyObject* object);
const SecretAccessToken* as_secret_access_token(PyObject* object);
const SecretRefreshToken* as_secret_refresh_token(PyObject* object);
const TokenDispatcher* as_token_dispatcher(PyObject* object);
const ClientConfiguration* as_client_configuration(PyObject* object);
// The borrow counter of a ClientConfigurationBuilder instance, or nullptr for any other object.
BorrowFlag* client_configuration_builder_borrow(PyObject* object);

// The grant record inside an instance of the class, or nullptr for any other object. The
// RefreshToken class is mutable: its copy is read under a reader borrow.
std::optional<RefreshToken> refresh_token_of(PyObject* object);
const ClientCredentials* as_client_credentials(PyObject* object);
const ExternallyManaged* as_externally_managed(PyObject* object);

// Instance rule: a copy of the AuthServer record of an instance, else TypeError.
AuthServer extract_auth_server_argument(PyObject* object);

// The refresh function of the ExternallyManaged constructor: calls `callable` (a new reference,
// taken over) with a new AuthServer from a runtime thread, under the interpreter lock.
RefreshFunction make_python_refresh_function(Ref callable);

// The slot of the Python callable that a record holds through holders nobody else shares, or
// nullptr: what an instance visits and clears for the cyclic garbage collector.
PyObject** sole_python_callable(const RefreshFunction& function);
PyObject** sole_python_callable(const OAuthSession& session);
PyObject** sole_python_callable(const std::optional<TokenDispatcher>& dispatcher);
inline PyObject** sole_python_callable(const ExternallyManaged& grant) {
    return sole_python_callable(grant.refresh_function);
}
inline PyObject** sole_python_callable(const TokenDispatcher& dispatcher) {
    const OAuthSession* session = dispatcher.session_if_sole_holder();
    return session ? sole_python_callable(*session) : nullptr;
}
inline PyObject** sole_python_callable(const ClientConfiguration& configuration) {
    return sole_python_callable(configuration.oauth_session);
}
inline PyObject** sole_python_callable(const ClientConfigurationBuilder& builder) {
    return builder.oauth_session ? sole_python_callable(*builder.oauth_session) : nullptr;
}

}  // namespace kiv::py
