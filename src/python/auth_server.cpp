// AuthServer: the mutable Python form of an OAuth 2.0 authorization server record.
#include "attributes.hpp"
#include "boundary.hpp"
#include "classes.hpp"
#include "type_support.hpp"

namespace kiv::py {
namespace {

using AuthServerBox = MutableBox<AuthServer>;

// Follows the constructor's signature.
constexpr const char* kClassDoc = "OAuth 2.0 authorization server.";

constexpr const char* kClientIdDoc = "OAuth 2.0 client id.";

constexpr const char* kIssuerDoc =
    "OAuth 2.0 issuer URL.\n\n"
    "This is the base URL of the identity provider. Examples: `https://accounts.google.com`,\n"
    "`https://login.microsoftonline.com/{tenant}/v2.0`.\n\n"
    "This value is distinct from the `issuer` field of the OpenID Connect discovery document,\n"
    "although OpenID requires the two, and the `iss` claim of the issued tokens, to match\n"
    "exactly.";

constexpr const char* kScopesDoc =
    "OAuth 2.0 scopes to request during authorization requests.\n\n"
    "When set (even to an empty set), an interactive login requests exactly these scopes plus\n"
    "`openid`. When `None`, it requests the standard OpenID Connect scopes (`openid`,\n"
    "`profile`, `email`, `offline_access`) that the discovery document advertises, plus\n"
    "`openid`.";

// Used only on objects already known to be AuthServer instances: the slots' `self`, or `other`
// after the type check in the comparison.
AuthServerBox* box(PyObject* self) { return as_box<AuthServerBox>(self); }

// In the constructor's order; `client_id` and `issuer` are required.
constexpr std::array kAttributes = {
    read_write<AuthServerBox, &AuthServer::client_id>("client_id", kClientIdDoc),
    read_write<AuthServerBox, &AuthServer::issuer>("issuer", kIssuerDoc),
    read_write<AuthServerBox, &AuthServer::scopes>("scopes", kScopesDoc),
};

const Signature<kAttributes.size()>& signature() {
    // Built once and shared by the constructor and the class doc. With three keywords and 2
    // required, the format string becomes "OO|O:AuthServer.__new__", so `scopes` defaults to None.
    static const Signature<kAttributes.size()> instance(keyword_names(kAttributes), 2,
                                                        "AuthServer.__new__");
    return instance;
}

PyObject* auth_server_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        // Borrowed references, one per keyword in the order of kAttributes.
        const auto values = signature().parse(args, kwargs);
        AuthServer value;
        // Each argument is converted into a fresh record before any box exists, so a failed
        // conversion creates no instance. Its error carries the note naming the argument.
        init_members(kAttributes, value, values);
        return new_box<AuthServerBox>(type, std::move(value));
    });
}

PyObject* auth_server_repr(PyObject* self) {
    return guard([&] {
        // The read borrow covers the whole formatting of the record.
        ReadBorrow reading(box(self)->borrow);
        return utf8_to_str(auth_server_debug(box(self)->value));
    });
}

PyObject* auth_server_richcompare(PyObject* self, PyObject* other, int op) {
    return guard([&]() -> PyObject* {
        ReadBorrow reading(box(self)->borrow);
        // Only == and != are answered. Ordering operators get NotImplemented.
        if (op != Py_EQ && op != Py_NE) return not_implemented();
        if (!PyObject_TypeCheck(other, auth_server_type_object())) return not_implemented();
        // The same object is equal to itself without a second borrow being taken on the flag
        // already held for reading.
        if (other == self) return equality_result(op, true);
        BorrowFlag& other_flag = box(other)->borrow;
        // When the other record cannot be borrowed for reading, the comparison answers
        // NotImplemented instead of waiting.
        if (!other_flag.try_read()) return not_implemented();
        const bool equal = box(self)->value == box(other)->value;
        // Ends the read that the successful try_read began. The early returns above it never took
        // one.
        other_flag.end_read();
        return equality_result(op, equal);
    });
}

PyObject* auth_server_default(PyObject*, PyObject*) {
    // The static `default()` boxes builtin_auth_server() as a new instance.
    return guard([] { return to_python(builtin_auth_server()); });
}

}  // namespace

PyTypeObject* auth_server_type_object() {
    // The type is made once. The getset table, doc, methods and slots are static because the type
    // keeps pointers into them, and the getset entries point into kAttributes.
    static OnceCell<PyTypeObject> cell;
    return cell.get([] {
        static auto getset = getset_of(kAttributes);
        // For example "AuthServer(client_id, issuer, scopes=None)\n--\n\nOAuth 2.0 authorization
        // server.", where the part before "--" is the signature line.
        static const std::string doc = signature().text("AuthServer") + "\n--\n\n" + kClassDoc;
        static PyMethodDef methods[] = {
            {"default", auth_server_default, METH_NOARGS | METH_STATIC, "default()\n--\n\n"},
            {nullptr, nullptr, 0, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(auth_server_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<AuthServerBox>)},
            {Py_tp_repr, reinterpret_cast<void*>(auth_server_repr)},
            {Py_tp_richcompare, reinterpret_cast<void*>(auth_server_richcompare)},
            {Py_tp_getset, getset.data()},
            {Py_tp_methods, methods},
            {Py_tp_doc, const_cast<char*>(doc.c_str())},
            {0, nullptr},
        };
        static PyType_Spec spec = {KIV_CLASS_NAME("AuthServer"), sizeof(AuthServerBox), 0,
                                   Py_TPFLAGS_DEFAULT, slots};
        return make_heap_type("AuthServer", spec);
    });
}

Ref to_python(AuthServer value) {
    return new_box<AuthServerBox>(auth_server_type_object(), std::move(value));
}

AuthServer extract_auth_server_argument(PyObject* object) {
    if (!PyObject_TypeCheck(object, auth_server_type_object())) {
        raise_not_instance(object, "AuthServer");
    }
    ReadBorrow reading(box(object)->borrow);
    // Returns a copy of the record, taken while the read borrow is held.
    return box(object)->value;
}

}  // namespace kiv::py
