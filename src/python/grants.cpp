// RefreshToken (mutable) and ExternallyManaged: the grant classes with a Python constructor.
#include "boundary.hpp"
#include "classes.hpp"
#include "type_support.hpp"

namespace kiv::py {
namespace {

using RefreshTokenBox = MutableBox<RefreshToken>;
using ExternallyManagedBox = Box<ExternallyManaged>;

// Casts without a type check, so callers pass only objects known to be RefreshToken instances:
// this type's own slots, or objects that passed the type check first.
RefreshTokenBox* refresh_box(PyObject* self) { return as_box<RefreshTokenBox>(self); }

// Refresh-token rule: a str, a RefreshToken (read under a reader borrow) or a
// SecretRefreshToken.
SecretRefreshToken extract_refresh_token(PyObject* object) {
    // A str is tried first and converted to UTF-8 before any type check.
    if (PyUnicode_Check(object)) return SecretRefreshToken(str_to_utf8(object));
    if (PyObject_TypeCheck(object, refresh_token_type_object())) {
        // The reader borrow is held only while the stored token is copied out of the box.
        ReadBorrow reading(refresh_box(object)->borrow);
        return refresh_box(object)->value.refresh_token;
    }
    // A null result means the object is not a SecretRefreshToken, and the chain falls through to
    // the error.
    if (const SecretRefreshToken* secret = as_secret_refresh_token(object)) return *secret;
    PyErr_SetString(PyExc_ValueError, "expected str | SecretRefreshToken | RefreshToken");
    throw ErrorAlreadySet{};
}

PyObject* refresh_token_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const char* keywords[] = {"refresh_token", nullptr};
        PyObject* refresh_token = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:RefreshToken.__new__",
                                         const_cast<char**>(keywords), &refresh_token)) {
            throw ErrorAlreadySet{};
        }
        // The argument is converted under the name refresh_token, and the RefreshToken is built
        // from the SecretRefreshToken that comes back.
        RefreshToken value{convert_argument("refresh_token",
                                            [&] { return extract_refresh_token(refresh_token); })};
        // The instance is built for the passed type, not for refresh_token_type_object().
        return new_box<RefreshTokenBox>(type, std::move(value));
    });
}

PyObject* refresh_token_repr(PyObject* self) {
    return guard([&] {
        ReadBorrow reading(refresh_box(self)->borrow);
        return utf8_to_str(refresh_token_debug(refresh_box(self)->value));
    });
}

PyObject* refresh_token_richcompare(PyObject* self, PyObject* other, int op) {
    return guard([&]() -> PyObject* {
        // Self stays under a reader borrow for the whole comparison, including the early
        // NotImplemented returns.
        ReadBorrow reading(refresh_box(self)->borrow);
        // Only == and != are supported; ordering comparisons go back to Python, which raises
        // TypeError.
        if (op != Py_EQ && op != Py_NE) return not_implemented();
        if (!PyObject_TypeCheck(other, refresh_token_type_object())) return not_implemented();
        // The same object is equal to itself without a second borrow on the flag this call already
        // reads under.
        if (other == self) return equality_result(op, true);
        BorrowFlag& other_flag = refresh_box(other)->borrow;
        // If the other instance cannot be read right now, NotImplemented is returned; for two
        // distinct objects Python then falls back to identity, so == gives False.
        if (!other_flag.try_read()) return not_implemented();
        const bool equal = refresh_box(self)->value == refresh_box(other)->value;
        // This ends the read that try_read began above.
        other_flag.end_read();
        return equality_result(op, equal);
    });
}

PyObject* get_refresh_token(PyObject* self, void*) {
    return guard([&] {
        ReadBorrow reading(refresh_box(self)->borrow);
        return to_python(refresh_box(self)->value.refresh_token);
    });
}

// Converts before taking the writer borrow, so assigning the instance to itself works.
int set_refresh_token(PyObject* self, PyObject* value, void*) {
    return guard_status([&] {
        // Deleting the attribute is refused before anything is converted.
        refuse_delete(value, "refresh_token");
        SecretRefreshToken token =
            convert_argument("refresh_token", [&] { return extract_refresh_token(value); });
        WriteBorrow writing(refresh_box(self)->borrow);
        refresh_box(self)->value.refresh_token = std::move(token);
    });
}

PyObject* externally_managed_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const char* keywords[] = {"refresh_function", nullptr};
        PyObject* refresh_function = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:ExternallyManaged.__new__",
                                         const_cast<char**>(keywords), &refresh_function)) {
            throw ErrorAlreadySet{};
        }
        // The callable check runs here at construction, so a non-callable fails now rather than at
        // the first refresh.
        if (!PyCallable_Check(refresh_function)) {
            PyErr_SetString(PyExc_TypeError, "refresh_function must be callable");
            throw ErrorAlreadySet{};
        }
        ExternallyManaged value{make_python_refresh_function(Ref::borrow(refresh_function))};
        return new_box<ExternallyManagedBox>(type, std::move(value));
    });
}

PyObject* externally_managed_repr(PyObject* self) {
    return guard([&] {
        // No borrow is taken: the box holds an immutable ExternallyManaged, unlike RefreshToken's
        // MutableBox.
        return utf8_to_str(externally_managed_debug(as_box<ExternallyManagedBox>(self)->value));
    });
}

}  // namespace

PyTypeObject* refresh_token_type_object() {
    static OnceCell<PyTypeObject> cell;
    // The type is built on the first call, and every later call returns the same type object.
    return cell.get([] {
        // Static, because the type's getset entries point into this array for as long as the type
        // lives.
        static PyGetSetDef getset[] = {
            {"refresh_token", get_refresh_token, set_refresh_token,
             "The token used to refresh the access token.", nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(refresh_token_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<RefreshTokenBox>)},
            {Py_tp_repr, reinterpret_cast<void*>(refresh_token_repr)},
            {Py_tp_richcompare, reinterpret_cast<void*>(refresh_token_richcompare)},
            {Py_tp_getset, getset},
            {Py_tp_doc,
             const_cast<char*>("RefreshToken(refresh_token)\n--\n\n"
                               "A single type containing an access token and an associated "
                               "refresh token.")},
            {0, nullptr},
        };
        // The flags leave out Py_TPFLAGS_BASETYPE, so Python cannot subclass the type, and
        // PyObject_TypeCheck here matches only this type.
        static PyType_Spec spec = {KIV_CLASS_NAME("RefreshToken"), sizeof(RefreshTokenBox), 0,
                                   Py_TPFLAGS_DEFAULT, slots};
        return make_heap_type("RefreshToken", spec);
    });
}

PyTypeObject* externally_managed_type_object() {
    static OnceCell<PyTypeObject> cell;
    return cell.get([] {
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(externally_managed_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<ExternallyManagedBox>)},
            {Py_tp_traverse, reinterpret_cast<void*>(box_traverse<ExternallyManagedBox>)},
            {Py_tp_clear, reinterpret_cast<void*>(box_clear<ExternallyManagedBox>)},
            {Py_tp_repr, reinterpret_cast<void*>(externally_managed_repr)},
            {Py_tp_doc,
             const_cast<char*>(
                 "ExternallyManaged(refresh_function)\n--\n\n"
                 "A struct that manages access tokens by utilizing a user-provided refresh "
                 "function.\n\n"
                 "This class lets users define their own logic for fetching or refreshing access "
                 "tokens: `refresh_function` is called with the session's `AuthServer` whenever "
                 "a new access token is needed, and returns the access token as a `str`.")},
            {0, nullptr},
        };
        // The GC flag, with the traverse and clear slots, lets the collector see the held refresh
        // callable and break cycles that run through it.
        static PyType_Spec spec = {KIV_CLASS_NAME("ExternallyManaged"),
                                   sizeof(ExternallyManagedBox), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
        return make_heap_type("ExternallyManaged", spec);
    });
}

// This wraps an existing value in a new instance of the shared type, without going through
// __new__'s argument parsing.
Ref to_python(RefreshToken value) {
    return new_box<RefreshTokenBox>(refresh_token_type_object(), std::move(value));
}

Ref to_python(ExternallyManaged value) {
    return new_box<ExternallyManagedBox>(externally_managed_type_object(), std::move(value));
}

// It returns a copy taken under a reader borrow, so later writes to the instance do not change it;
// for non-instances it returns nullopt.
std::optional<RefreshToken> refresh_token_of(PyObject* object) {
    if (!PyObject_TypeCheck(object, refresh_token_type_object())) return std::nullopt;
    ReadBorrow reading(refresh_box(object)->borrow);
    return refresh_box(object)->value;
}

// The pointer points into the box and is valid only while the object lives; no borrow is needed
// because the value never changes.
const ExternallyManaged* as_externally_managed(PyObject* object) {
    if (!PyObject_TypeCheck(object, externally_managed_type_object())) return nullptr;
    return &as_box<ExternallyManagedBox>(object)->value;
}

}  // namespace kiv::py
