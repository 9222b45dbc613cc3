// ClientCredentials: an immutable client id and client secret pair.
#include "attributes.hpp"
#include "auth/session.hpp"
#include "boundary.hpp"
#include "classes.hpp"
#include "type_support.hpp"

namespace kiv::py {
namespace {

using ClientCredentialsBox = Box<ClientCredentials>;

// Casts without a type check, so callers must already know that `self` is a ClientCredentials
// instance: the type's own slots, or code that has passed PyObject_TypeCheck.
ClientCredentialsBox* box(PyObject* self) { return as_box<ClientCredentialsBox>(self); }

// In the constructor's order, both required.
constexpr std::array kAttributes = {
    read_only<ClientCredentialsBox, &ClientCredentials::client_id>("client_id", "The client ID"),
    read_only<ClientCredentialsBox, &ClientCredentials::client_secret>("client_secret",
                                                                       "The client secret."),
};

// Built once, on first use, by a function-local static. Both `__new__` and the type's docstring
// use it, so the keyword names and their order come from kAttributes in one place.
const Signature<kAttributes.size()>& signature() {
    static const Signature<kAttributes.size()> instance(
        keyword_names(kAttributes), kAttributes.size(), "ClientCredentials.__new__");
    return instance;
}

PyObject* client_credentials_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        // Values come back in kAttributes order, and init_members stores each one into the
        // matching field. Anything thrown here is turned by guard into a null return with the
        // Python error set.
        const auto values = signature().parse(args, kwargs);
        ClientCredentials value;
        init_members(kAttributes, value, values);
        return new_box<ClientCredentialsBox>(type, std::move(value));
    });
}

PyObject* client_credentials_repr(PyObject* self) {
    return guard([&] { return utf8_to_str(client_credentials_debug(box(self)->value)); });
}

PyObject* client_credentials_richcompare(PyObject* self, PyObject* other, int op) {
    return guard([&]() -> PyObject* {
        // Only == and != are defined. NotImplemented for the other operators lets Python try the
        // reflected operation before it raises TypeError.
        if (op != Py_EQ && op != Py_NE) return not_implemented();
        // This check must come before box(other), which casts blindly. Subclass instances pass it
        // and compare by their stored pair.
        if (!PyObject_TypeCheck(other, client_credentials_type_object())) {
            return not_implemented();
        }
        return equality_result(op, box(self)->value == box(other)->value);
    });
}

}  // namespace

// The type is created once per process. getset, doc, slots and spec are statics because the type
// keeps pointers into them for as long as it exists.
PyTypeObject* client_credentials_type_object() {
    static OnceCell<PyTypeObject> cell;
    return cell.get([] {
        static auto getset = getset_of(kAttributes);
        // Starting the doc with the signature text followed by "\n--\n\n" is the CPython
        // convention from which `__text_signature__` (and so inspect.signature) is derived.
        static const std::string doc =
            signature().text("ClientCredentials") +
            "\n--\n\nA pair of Client ID and Client Secret, used to request an OAuth Client "
            "Credentials Grant";
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(client_credentials_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<ClientCredentialsBox>)},
            {Py_tp_repr, reinterpret_cast<void*>(client_credentials_repr)},
            {Py_tp_richcompare, reinterpret_cast<void*>(client_credentials_richcompare)},
            {Py_tp_getset, getset.data()},
            {Py_tp_doc, const_cast<char*>(doc.c_str())},
            {0, nullptr},
        };
        static PyType_Spec spec = {KIV_CLASS_NAME("ClientCredentials"),
                                   sizeof(ClientCredentialsBox), 0, Py_TPFLAGS_DEFAULT, slots};
        return make_heap_type("ClientCredentials", spec);
    });
}

Ref to_python(ClientCredentials value) {
    return new_box<ClientCredentialsBox>(client_credentials_type_object(), std::move(value));
}

// Returns nullptr for any other object and leaves no Python error set. The pointer stays valid
// only while `object` is alive.
const ClientCredentials* as_client_credentials(PyObject* object) {
    if (!PyObject_TypeCheck(object, client_credentials_type_object())) return nullptr;
    return &box(object)->value;
}

}  // namespace kiv::py
