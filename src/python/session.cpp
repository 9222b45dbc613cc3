// OAuthSession and AuthTokens: immutable snapshots of a session and of a login's tokens.
#include "ref.hpp"

#include <string>

#include "auth/access_token.hpp"
#include "boundary.hpp"
#include "classes.hpp"
#include "exceptions.hpp"
#include "login_calls.hpp"
#include "token_calls.hpp"
#include "type_support.hpp"

namespace kiv::py {
namespace {

using OAuthSessionBox = Box<OAuthSession>;
using AuthTokensBox = Box<AuthTokens>;

// The text before "\n--\n\n" is the signature that CPython shows as __text_signature__. The rest
// is the docstring proper.
constexpr const char* kOAuthSessionDoc =
    "OAuthSession(payload, auth_server, access_token=None)\n--\n\n"
    "Manages the `OAuth2` authorization process and token lifecycle for accessing the KIV API.\n"
    "\n"
    "A session holds what is needed to request an access token from an authorization server:\n"
    "the grant type together with its credentials or payload.\n"
    "\n"
    "# Fields\n"
    "\n"
    "- `payload`: the grant type to use, with its data.\n"
    "- `access_token`: the access token in use; `None` until one has been provided or\n"
    "  requested.\n"
    "- `auth_server`: the authorization server that issues the tokens.";

// The payload name InteractiveLogin maps to this class in extract_grant's variant table.
constexpr const char* kAuthTokensDoc =
    "AuthTokens(auth_server)\n--\n\n"
    "The access (Bearer) and refresh (if available) tokens issued by an auth server.\n"
    "\n"
    "Such tokens can be issued through several kinds of OAuth flow; an `OAuthSession` whose\n"
    "payload is an `AuthTokens` uses the interactive-login grant.";

// Neither helper checks the type. Callers pass only objects of the matching class, such as `self`
// in that class's slots.
OAuthSessionBox* session_box(PyObject* self) { return as_box<OAuthSessionBox>(self); }
AuthTokensBox* tokens_box(PyObject* self) { return as_box<AuthTokensBox>(self); }

// Returns nullptr, with no Python error set, for anything that is not an AuthTokens instance,
// subclasses included.
const AuthTokens* as_auth_tokens(PyObject* object) {
    if (!PyObject_TypeCheck(object, auth_tokens_type_object())) return nullptr;
    return &tokens_box(object)->value;
}

// The instance rule's message, without raising it.
std::string not_instance_text(PyObject* object, const char* expected) {
    // None gets its own wording. Any other object is named by its type's qualified name. When that
    // lookup fails, check throws ErrorAlreadySet with the lookup's error set.
    if (object == Py_None) return std::string("'None' is not an instance of '") + expected + "'";
    Ref name = check(PyType_GetQualName(Py_TYPE(object)));
    return "'" + str_to_utf8_lossy(name.get()) + "' object is not an instance of '" + expected +
           "'";
}

// Grant-payload rule: the first of the four grant classes that the object is an instance of.
OAuthGrant extract_grant(PyObject* object) {
    // The order decides which class wins when an object matches more than one. refresh_token_of
    // returns its own value, while the other three copy the record the object holds.
    if (std::optional<RefreshToken> refresh = refresh_token_of(object)) return std::move(*refresh);
    if (const ClientCredentials* credentials = as_client_credentials(object)) return *credentials;
    if (const ExternallyManaged* managed = as_externally_managed(object)) return *managed;
    if (const AuthTokens* tokens = as_auth_tokens(object)) return *tokens;
    // `name` is the grant's variant name and `class_name` is the Python class it expects. They
    // differ only for InteractiveLogin, whose class is AuthTokens.
    struct Variant {
        const char* name;
        const char* class_name;
    };
    constexpr Variant variants[] = {{"RefreshToken", "RefreshToken"},
                                    {"ClientCredentials", "ClientCredentials"},
                                    {"ExternallyManaged", "ExternallyManaged"},
                                    {"InteractiveLogin", "AuthTokens"}};
    std::string message =
        "failed to extract enum OAuthGrant ('RefreshToken | ClientCredentials | "
        "ExternallyManaged | InteractiveLogin')";
    // Each variant adds one line to the message. For the argument 5 the last line reads "- variant
    // InteractiveLogin (InteractiveLogin): TypeError: failed to extract field
    // OAuthGrant::InteractiveLogin.0, caused by TypeError: 'int' object is not an instance of
    // 'AuthTokens'".
    for (const Variant& v : variants) {
        message += std::string("\n- variant ") + v.name + " (" + v.name +
                   "): TypeError: failed to extract field OAuthGrant::" + v.name +
                   ".0, caused by TypeError: " + not_instance_text(object, v.class_name);
    }
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw ErrorAlreadySet{};
}

// Access-token rule: None gives no token, a str its text, a SecretAccessToken a copy.
std::optional<SecretAccessToken> extract_access_token(PyObject* object) {
    // Any other type raises ValueError, not TypeError.
    if (object == Py_None) return std::nullopt;
    if (PyUnicode_Check(object)) return SecretAccessToken(str_to_utf8(object));
    if (const SecretAccessToken* token = as_secret_access_token(object)) return *token;
    PyErr_SetString(PyExc_ValueError, "expected str | SecretAccessToken");
    throw ErrorAlreadySet{};
}

PyObject* oauth_session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const char* keywords[] = {"payload", "auth_server", "access_token", nullptr};
        PyObject* payload = nullptr;
        PyObject* auth_server = nullptr;
        // The default is the borrowed Py_None: the "O" format also yields borrowed pointers, so
        // nothing here owns a reference.
        PyObject* access_token = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:OAuthSession.__new__",
                                         const_cast<char**>(keywords), &payload, &auth_server,
                                         &access_token)) {
            throw ErrorAlreadySet{};
        }
        // The conversions run in argument order, and the first one that fails stops the
        // constructor. Each runs inside convert_argument under its argument's name.
        OAuthGrant grant = convert_argument("payload", [&] { return extract_grant(payload); });
        AuthServer server = convert_argument(
            "auth_server", [&] { return extract_auth_server_argument(auth_server); });
        std::optional<SecretAccessToken> token =
            convert_argument("access_token", [&] { return extract_access_token(access_token); });
        // The aggregate order is payload, access token, then auth server, which differs from the
        // argument order.
        OAuthSession value{std::move(grant), std::move(token), std::move(server)};
        return new_box<OAuthSessionBox>(type, std::move(value));
    });
}

PyObject* oauth_session_repr(PyObject* self) {
    return guard([&] { return utf8_to_str(oauth_session_debug(session_box(self)->value)); });
}

// Each record type is copied and handed to the to_python overload that takes it by value.
Ref grant_to_python(const OAuthGrant& grant) {
    // A record's copy is the grant's copy: deep, except the shared refresh function.
    return std::visit(
        [](const auto& record) { return to_python(std::remove_cvref_t<decltype(record)>(record)); },
        grant);
}

// Each read builds a new Python object from a copy of the stored payload.
PyObject* get_payload(PyObject* self, void*) {
    return guard([&] { return grant_to_python(session_box(self)->value.payload); });
}

PyObject* get_session_access_token(PyObject* self, void*) {
    return guard([&] {
        const std::optional<SecretAccessToken>& token = session_box(self)->value.access_token.get();
        // With no token held, it returns a new reference to None, since a getter's result is owned
        // by the caller.
        return token ? to_python(*token) : Ref::borrow(Py_None);
    });
}

PyObject* get_auth_server(PyObject* self, void*) {
    return guard([&] { return to_python(session_box(self)->value.auth_server); });
}

// A failed validation turns the TokenError into a Python exception object and throws it to guard.
PyObject* oauth_session_validate(PyObject* self, PyObject*) {
    return guard([&] {
        Result<SecretAccessToken, TokenError> token =
            validate_access_token(session_box(self)->value);
        if (!token) throw token_error_to_python_exception(std::move(token).error());
        return to_python(std::move(*token));
    });
}

PyObject* oauth_session_request_access_token(PyObject* self, PyObject*) {
    return guard([&] {
        // The request works on a clone, so the session stored in this object never changes. That
        // keeps it an immutable snapshot.
        return request_access_token_blocking(oauth_session_clone(session_box(self)->value));
    });
}

PyObject* oauth_session_request_access_token_async(PyObject* self, PyObject*) {
    return guard([&] {
        return request_access_token_awaitable(oauth_session_clone(session_box(self)->value));
    });
}

// Logs in interactively against the server, on a new event loop of the calling thread.
PyObject* auth_tokens_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The constructor returns only after the login has finished or failed, and the login runs on
    // an event loop created for this call.
    return guard([&] {
        static const char* keywords[] = {"auth_server", nullptr};
        PyObject* auth_server = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:AuthTokens.__new__",
                                         const_cast<char**>(keywords), &auth_server)) {
            throw ErrorAlreadySet{};
        }
        AuthServer server = convert_argument(
            "auth_server", [&] { return extract_auth_server_argument(auth_server); });
        AuthTokens tokens = auth_tokens_login_on_new_event_loop(std::move(server));
        return new_box<AuthTokensBox>(type, std::move(tokens));
    });
}

PyObject* auth_tokens_repr(PyObject* self) {
    return guard([&] { return utf8_to_str(auth_tokens_debug(tokens_box(self)->value)); });
}

PyObject* auth_tokens_richcompare(PyObject* self, PyObject* other, int op) {
    return guard([&]() -> PyObject* {
        if (op != Py_EQ && op != Py_NE) return not_implemented();
        // `other` may be any AuthTokens instance. Anything else yields NotImplemented, so == falls
        // back to identity.
        const AuthTokens* other_tokens = as_auth_tokens(other);
        if (!other_tokens) return not_implemented();
        return equality_result(op, tokens_box(self)->value == *other_tokens);
    });
}

PyObject* get_tokens_access_token(PyObject* self, void*) {
    return guard([&] { return to_python(tokens_box(self)->value.access_token); });
}

PyObject* get_tokens_refresh_token(PyObject* self, void*) {
    return guard([&] {
        const std::optional<RefreshToken>& refresh = tokens_box(self)->value.refresh_token;
        return refresh ? to_python(*refresh) : Ref::borrow(Py_None);
    });
}

}  // namespace

PyTypeObject* oauth_session_type_object() {
    // Built once, as with the secret classes. This type, unlike AuthTokens, sets
    // Py_TPFLAGS_HAVE_GC and has traverse and clear slots. A session's payload may be an
    // ExternallyManaged grant whose refresh function holds a Python callable, which can form a
    // cycle.
    static OnceCell<PyTypeObject> cell;
    return cell.get([] {
        static PyGetSetDef getset[] = {
            {"payload", get_payload, nullptr, "The grant type to use to request an access token.",
             nullptr},
            {"access_token", get_session_access_token, nullptr,
             "The access token that is currently in use. None if no token has been requested "
             "yet.",
             nullptr},
            {"auth_server", get_auth_server, nullptr, "The [`AuthServer`] that issues the tokens.",
             nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        // METH_NOARGS: each method is called with a null second argument, and passing any argument
        // raises TypeError.
        static PyMethodDef methods[] = {
            {"validate", oauth_session_validate, METH_NOARGS, "validate($self)\n--\n\n"},
            {"request_access_token", oauth_session_request_access_token, METH_NOARGS,
             "request_access_token($self)\n--\n\n"},
            {"request_access_token_async", oauth_session_request_access_token_async, METH_NOARGS,
             "request_access_token_async($self)\n--\n\n"},
            {nullptr, nullptr, 0, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(oauth_session_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<OAuthSessionBox>)},
            {Py_tp_traverse, reinterpret_cast<void*>(box_traverse<OAuthSessionBox>)},
            {Py_tp_clear, reinterpret_cast<void*>(box_clear<OAuthSessionBox>)},
            {Py_tp_repr, reinterpret_cast<void*>(oauth_session_repr)},
            {Py_tp_getset, getset},
            {Py_tp_methods, methods},
            {Py_tp_doc, const_cast<char*>(kOAuthSessionDoc)},
            {0, nullptr},
        };
        // No Py_TPFLAGS_BASETYPE is set, so the class cannot be subclassed. The instance size is
        // that of the whole box.
        static PyType_Spec spec = {KIV_CLASS_NAME("OAuthSession"), sizeof(OAuthSessionBox), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
        return make_heap_type("OAuthSession", spec);
    });
}

PyTypeObject* auth_tokens_type_object() {
    static OnceCell<PyTypeObject> cell;
    return cell.get([] {
        static PyGetSetDef getset[] = {
            {"access_token", get_tokens_access_token, nullptr, "The access token.", nullptr},
            {"refresh_token", get_tokens_refresh_token, nullptr, "The refresh token, if available.",
             nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(auth_tokens_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<AuthTokensBox>)},
            {Py_tp_repr, reinterpret_cast<void*>(auth_tokens_repr)},
            {Py_tp_richcompare, reinterpret_cast<void*>(auth_tokens_richcompare)},
            {Py_tp_getset, getset},
            {Py_tp_doc, const_cast<char*>(kAuthTokensDoc)},
            {0, nullptr},
        };
        static PyType_Spec spec = {KIV_CLASS_NAME("AuthTokens"), sizeof(AuthTokensBox), 0,
                                   Py_TPFLAGS_DEFAULT, slots};
        return make_heap_type("AuthTokens", spec);
    });
}

Ref to_python(AuthTokens value) {
    return new_box<AuthTokensBox>(auth_tokens_type_object(), std::move(value));
}

// Takes the session by value and moves it into a new instance, so the caller keeps no link to the
// stored copy.
Ref oauth_session_into_python(OAuthSession session) {
    return new_box<OAuthSessionBox>(oauth_session_type_object(), std::move(session));
}

// Anything that is not an OAuthSession instance goes to raise_not_instance. Otherwise it returns a
// clone, so the caller cannot change the snapshot held by the Python object.
OAuthSession oauth_session_from_python(PyObject* object) {
    if (!PyObject_TypeCheck(object, oauth_session_type_object())) {
        raise_not_instance(object, "OAuthSession");
    }
    return oauth_session_clone(session_box(object)->value);
}

}  // namespace kiv::py
