// ClientSecret, SecretAccessToken and SecretRefreshToken: immutable wrappers of one secret text.
#include "boundary.hpp"
#include "classes.hpp"
#include "type_support.hpp"

namespace kiv::py {
namespace {

// Traits for one secret class: the value type, the Python names, the argument format and the
// docstring. Every template below takes such a traits class, so each of the three classes gets its
// own slot functions and its own type object. In the format "O:ClientSecret.__new__", "O" takes
// exactly one object, and the text after the colon is the function name that
// PyArg_ParseTupleAndKeywords puts in its error messages.
struct ClientSecretClass {
    using Value = ClientSecret;
    static constexpr const char* name = "ClientSecret";
    static constexpr const char* full_name = KIV_CLASS_NAME("ClientSecret");
    static constexpr const char* parser_format = "O:ClientSecret.__new__";
    static constexpr const char* doc =
        "ClientSecret(value)\n--\n\n"
        "The client secret of an OAuth 2.0 client, used to request tokens with the Client "
        "Credentials Grant (https://oauth.net/2/grant-types/client-credentials/).";
};

struct SecretAccessTokenClass {
    using Value = SecretAccessToken;
    static constexpr const char* name = "SecretAccessToken";
    static constexpr const char* full_name = KIV_CLASS_NAME("SecretAccessToken");
    static constexpr const char* parser_format = "O:SecretAccessToken.__new__";
    static constexpr const char* doc =
        "SecretAccessToken(value)\n--\n\n"
        "An OAuth 2.0 access token, used as a `Bearer` token for requests to the KIV API "
        "(https://oauth.net/2/access-tokens/).";
};

struct SecretRefreshTokenClass {
    using Value = SecretRefreshToken;
    static constexpr const char* name = "SecretRefreshToken";
    static constexpr const char* full_name = KIV_CLASS_NAME("SecretRefreshToken");
    static constexpr const char* parser_format = "O:SecretRefreshToken.__new__";
    static constexpr const char* doc =
        "SecretRefreshToken(value)\n--\n\n"
        "An OAuth 2.0 refresh token, used to obtain a new `SecretAccessToken` "
        "(https://oauth.net/2/refresh-tokens/).";
};

// The instance layout for the class described by C: a Box that holds a C::Value.
template <class C>
using SecretBox = Box<typename C::Value>;

// Declared ahead because secret_richcompare needs the type object before type_object is defined.
template <class C>
PyTypeObject* type_object();

// Takes `value` either by position or as a keyword. A value that is not a string fails in
// extract_string, inside convert_argument under the name "value". The instance is made from the
// `type` passed in by the interpreter.
template <class C>
PyObject* secret_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const char* keywords[] = {"value", nullptr};
        PyObject* value = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, C::parser_format,
                                         const_cast<char**>(keywords), &value)) {
            throw ErrorAlreadySet{};
        }
        std::string text = convert_argument("value", [&] { return extract_string(value); });
        return new_box<SecretBox<C>>(type, typename C::Value(std::move(text)));
    });
}

// Shows the secret's debug() form, never its text, so printing or logging an instance does not
// show the secret.
template <class C>
PyObject* secret_repr(PyObject* self) {
    return guard([&] { return utf8_to_str(as_box<SecretBox<C>>(self)->value.debug()); });
}

// Only == and != are defined: every other operator returns NotImplemented. An object that is not
// an instance of this exact secret class also gets NotImplemented. For example, a ClientSecret and
// a SecretAccessToken with the same text end up with Python's identity fallback, so they compare
// unequal.
template <class C>
PyObject* secret_richcompare(PyObject* self, PyObject* other, int op) {
    return guard([&]() -> PyObject* {
        if (op != Py_EQ && op != Py_NE) return not_implemented();
        if (!PyObject_TypeCheck(other, type_object<C>())) return not_implemented();
        return equality_result(
            op, as_box<SecretBox<C>>(self)->value == as_box<SecretBox<C>>(other)->value);
    });
}

// The one way to get the text back out: it returns the exposed value as a Python str.
template <class C>
PyObject* secret_get_secret(PyObject* self, void*) {
    return guard([&] { return utf8_to_str(as_box<SecretBox<C>>(self)->value.expose()); });
}

template <class C>
PyObject* secret_get_is_empty(PyObject* self, void*) {
    return guard([&] { return PyBool_FromLong(as_box<SecretBox<C>>(self)->value.empty()); });
}

template <class C>
PyTypeObject* type_object() {
    // One type object per traits class, built on first use by whichever thread gets there first
    // (see OnceCell).
    static OnceCell<PyTypeObject> cell;
    return cell.get([] {
        // The arrays are function-local statics, so they live as long as the type that refers to
        // them. Both entries have a null setter, which makes the attributes read-only.
        static PyGetSetDef getset[] = {
            {"is_empty", secret_get_is_empty<C>, nullptr, "Check if the secret is an empty value",
             nullptr},
            {"secret", secret_get_secret<C>, nullptr,
             "Get the inner secret contents, which removes the protection against accidentally "
             "exposing the value.",
             nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        // There is no traverse or clear slot: the box holds only text, and the type does not take
        // part in garbage collection.
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(secret_new<C>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<SecretBox<C>>)},
            {Py_tp_repr, reinterpret_cast<void*>(secret_repr<C>)},
            {Py_tp_richcompare, reinterpret_cast<void*>(secret_richcompare<C>)},
            {Py_tp_getset, getset},
            {Py_tp_doc, const_cast<char*>(C::doc)},
            {0, nullptr},
        };
        // The flags are only Py_TPFLAGS_DEFAULT, without Py_TPFLAGS_BASETYPE, so Python code
        // cannot subclass these classes.
        static PyType_Spec spec = {C::full_name, sizeof(SecretBox<C>), 0, Py_TPFLAGS_DEFAULT,
                                   slots};
        return make_heap_type(C::name, spec);
    });
}

// Moves a C++ secret into a new instance of the class's own type object.
template <class C>
Ref secret_to_python(typename C::Value value) {
    return new_box<SecretBox<C>>(type_object<C>(), std::move(value));
}

// Returns a borrowed pointer into the object's box, valid while the object lives. It returns
// nullptr, with no Python error set, when the object is not an instance.
template <class C>
const typename C::Value* secret_of(PyObject* object) {
    if (!PyObject_TypeCheck(object, type_object<C>())) return nullptr;
    return &as_box<SecretBox<C>>(object)->value;
}

}  // namespace

const ClientSecret* as_client_secret(PyObject* object) {
    return secret_of<ClientSecretClass>(object);
}
const SecretAccessToken* as_secret_access_token(PyObject* object) {
    return secret_of<SecretAccessTokenClass>(object);
}
const SecretRefreshToken* as_secret_refresh_token(PyObject* object) {
    return secret_of<SecretRefreshTokenClass>(object);
}

PyTypeObject* client_secret_type_object() { return type_object<ClientSecretClass>(); }
PyTypeObject* secret_access_token_type_object() { return type_object<SecretAccessTokenClass>(); }
PyTypeObject* secret_refresh_token_type_object() { return type_object<SecretRefreshTokenClass>(); }

Ref to_python(ClientSecret value) { return secret_to_python<ClientSecretClass>(std::move(value)); }
Ref to_python(SecretAccessToken value) {
    return secret_to_python<SecretAccessTokenClass>(std::move(value));
}
Ref to_python(SecretRefreshToken value) {
    return secret_to_python<SecretRefreshTokenClass>(std::move(value));
}

}  // namespace kiv::py
