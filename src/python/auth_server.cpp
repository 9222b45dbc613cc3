// AuthServer: the mutable Python form of an OAuth 2.0 authorization server record.
#include "boundary.hpp"
#include "classes.hpp"
#include "type_support.hpp"

namespace kiv::py {
namespace {

using AuthServerBox = MutableBox<AuthServer>;

constexpr const char* kClassDoc =
    "AuthServer(client_id, issuer, scopes=None)\n--\n\n"
    "OAuth 2.0 authorization server.";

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

Ref scopes_to_python(const std::optional<ScopeSet>& scopes) {
    if (!scopes) return Ref::borrow(Py_None);
    Ref set = check(PySet_New(nullptr));
    for (const std::string& scope : *scopes) {
        Ref text = utf8_to_str(scope);
        check_status(PySet_Add(set.get(), text.get()));
    }
    return set;
}

AuthServerBox* box(PyObject* self) { return as_box<AuthServerBox>(self); }

PyObject* auth_server_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const char* keywords[] = {"client_id", "issuer", "scopes", nullptr};
        PyObject* client_id = nullptr;
        PyObject* issuer = nullptr;
        PyObject* scopes = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:AuthServer.__new__",
                                         const_cast<char**>(keywords), &client_id, &issuer,
                                         &scopes)) {
            throw ErrorAlreadySet{};
        }
        AuthServer value;
        value.client_id = convert_argument("client_id", [&] { return extract_string(client_id); });
        value.issuer = convert_argument("issuer", [&] { return extract_string(issuer); });
        value.scopes = convert_argument("scopes", [&] { return extract_scopes(scopes); });
        return new_box<AuthServerBox>(type, std::move(value));
    });
}

PyObject* auth_server_repr(PyObject* self) {
    return guard([&] {
        ReadBorrow reading(box(self)->borrow);
        return utf8_to_str(auth_server_debug(box(self)->value));
    });
}

PyObject* auth_server_richcompare(PyObject* self, PyObject* other, int op) {
    return guard([&]() -> PyObject* {
        ReadBorrow reading(box(self)->borrow);
        if (op != Py_EQ && op != Py_NE) return not_implemented();
        if (!PyObject_TypeCheck(other, auth_server_type_object())) return not_implemented();
        if (other == self) return equality_result(op, true);
        BorrowFlag& other_flag = box(other)->borrow;
        if (!other_flag.try_read()) return not_implemented();
        const bool equal = box(self)->value == box(other)->value;
        other_flag.end_read();
        return equality_result(op, equal);
    });
}

PyObject* get_client_id(PyObject* self, void*) {
    return guard([&] {
        ReadBorrow reading(box(self)->borrow);
        return utf8_to_str(box(self)->value.client_id);
    });
}

PyObject* get_issuer(PyObject* self, void*) {
    return guard([&] {
        ReadBorrow reading(box(self)->borrow);
        return utf8_to_str(box(self)->value.issuer);
    });
}

PyObject* get_scopes(PyObject* self, void*) {
    return guard([&] {
        ReadBorrow reading(box(self)->borrow);
        return scopes_to_python(box(self)->value.scopes);
    });
}

// Setters convert first, so a failed conversion leaves the instance as it was.
int set_client_id(PyObject* self, PyObject* value, void*) {
    return guard_status([&] {
        refuse_delete(value, "client_id");
        std::string text = convert_argument("client_id", [&] { return extract_string(value); });
        WriteBorrow writing(box(self)->borrow);
        box(self)->value.client_id = std::move(text);
    });
}

int set_issuer(PyObject* self, PyObject* value, void*) {
    return guard_status([&] {
        refuse_delete(value, "issuer");
        std::string text = convert_argument("issuer", [&] { return extract_string(value); });
        WriteBorrow writing(box(self)->borrow);
        box(self)->value.issuer = std::move(text);
    });
}

int set_scopes(PyObject* self, PyObject* value, void*) {
    return guard_status([&] {
        refuse_delete(value, "scopes");
        auto scopes = convert_argument("scopes", [&] { return extract_scopes(value); });
        WriteBorrow writing(box(self)->borrow);
        box(self)->value.scopes = std::move(scopes);
    });
}

PyObject* auth_server_default(PyObject*, PyObject*) {
    return guard([] { return to_python(builtin_auth_server()); });
}

}  // namespace

PyTypeObject* auth_server_type_object() {
    static OnceCell<PyTypeObject> cell;
    return cell.get([] {
        static PyGetSetDef getset[] = {
            {"client_id", get_client_id, set_client_id, kClientIdDoc, nullptr},
            {"issuer", get_issuer, set_issuer, kIssuerDoc, nullptr},
            {"scopes", get_scopes, set_scopes, kScopesDoc, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        static PyMethodDef methods[] = {
            {"default", auth_server_default, METH_NOARGS | METH_STATIC, "default()\n--\n\n"},
            {nullptr, nullptr, 0, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(auth_server_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<AuthServerBox>)},
            {Py_tp_repr, reinterpret_cast<void*>(auth_server_repr)},
            {Py_tp_richcompare, reinterpret_cast<void*>(auth_server_richcompare)},
            {Py_tp_getset, getset},
            {Py_tp_methods, methods},
            {Py_tp_doc, const_cast<char*>(kClassDoc)},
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
    return box(object)->value;
}

}  // namespace kiv::py
