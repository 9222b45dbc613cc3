// ClientCredentials: an immutable client id and client secret pair.
#include "auth/session.hpp"
#include "boundary.hpp"
#include "classes.hpp"
#include "type_support.hpp"

namespace kiv::py {
namespace {

using ClientCredentialsBox = Box<ClientCredentials>;

ClientCredentialsBox* box(PyObject* self) { return as_box<ClientCredentialsBox>(self); }

PyObject* client_credentials_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const char* keywords[] = {"client_id", "client_secret", nullptr};
        PyObject* client_id = nullptr;
        PyObject* client_secret = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:ClientCredentials.__new__",
                                         const_cast<char**>(keywords), &client_id,
                                         &client_secret)) {
            throw ErrorAlreadySet{};
        }
        ClientCredentials value;
        value.client_id = convert_argument("client_id", [&] { return extract_string(client_id); });
        value.client_secret = ClientSecret(
            convert_argument("client_secret", [&] { return extract_string(client_secret); }));
        return new_box<ClientCredentialsBox>(type, std::move(value));
    });
}

PyObject* client_credentials_repr(PyObject* self) {
    return guard([&] { return utf8_to_str(client_credentials_debug(box(self)->value)); });
}

PyObject* client_credentials_richcompare(PyObject* self, PyObject* other, int op) {
    return guard([&]() -> PyObject* {
        if (op != Py_EQ && op != Py_NE) return not_implemented();
        if (!PyObject_TypeCheck(other, client_credentials_type_object())) {
            return not_implemented();
        }
        return equality_result(op, box(self)->value == box(other)->value);
    });
}

PyObject* get_client_id(PyObject* self, void*) {
    return guard([&] { return utf8_to_str(box(self)->value.client_id); });
}

PyObject* get_client_secret(PyObject* self, void*) {
    return guard([&] { return to_python(box(self)->value.client_secret); });
}

}  // namespace

PyTypeObject* client_credentials_type_object() {
    static OnceCell<PyTypeObject> cell;
    return cell.get([] {
        static PyGetSetDef getset[] = {
            {"client_id", get_client_id, nullptr, "The client ID", nullptr},
            {"client_secret", get_client_secret, nullptr, "The client secret.", nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(client_credentials_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<ClientCredentialsBox>)},
            {Py_tp_repr, reinterpret_cast<void*>(client_credentials_repr)},
            {Py_tp_richcompare, reinterpret_cast<void*>(client_credentials_richcompare)},
            {Py_tp_getset, getset},
            {Py_tp_doc,
             const_cast<char*>("ClientCredentials(client_id, client_secret)\n--\n\n"
                               "A pair of Client ID and Client Secret, used to request an "
                               "OAuth Client Credentials Grant")},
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

const ClientCredentials* as_client_credentials(PyObject* object) {
    if (!PyObject_TypeCheck(object, client_credentials_type_object())) return nullptr;
    return &box(object)->value;
}

}  // namespace kiv::py
