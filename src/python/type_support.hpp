// Shared pieces of the data classes: instance layout, allocation, release and type creation.
#pragma once

#include "ref.hpp"

#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "classes.hpp"
#include "convert.hpp"
#include "once_cell.hpp"

namespace kiv::py {

// An instance that owns one record by value.
template <class V>
struct Box {
    PyObject_HEAD V value;
};

// An instance of a mutable class: the record behind a borrow counter.
template <class V>
struct MutableBox {
    PyObject_HEAD BorrowFlag borrow;
    V value;
};

template <class B>
B* as_box(PyObject* self) {
    return reinterpret_cast<B*>(self);
}

// A new instance of `type` that takes the record over.
template <class B, class V>
Ref new_box(PyTypeObject* type, V&& value) {
    // Nothing may throw between the allocation and the construction of the record: the
    // instance's release would destroy a record that was never made.
    static_assert(std::is_nothrow_constructible_v<std::remove_cvref_t<decltype(B::value)>, V&&>);
    Ref self = check(type->tp_alloc(type, 0));
    B* box = as_box<B>(self.get());
    if constexpr (requires { box->borrow; }) new (&box->borrow) BorrowFlag();
    new (&box->value) decltype(box->value)(std::forward<V>(value));
    return self;
}

// tp_dealloc: the heap type's instances hold a reference to their type.
template <class B>
void box_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
    B* box = as_box<B>(self);
    using Value = decltype(box->value);
    box->value.~Value();
    type->tp_free(self);
    Py_DECREF(type);
}

// tp_traverse and tp_clear of a class whose record may hold a Python refresh callable (found by
// sole_python_callable, classes.hpp): a callable that refers back to its holder is collected.
template <class B>
int box_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    if (PyObject** callable = sole_python_callable(as_box<B>(self)->value)) Py_VISIT(*callable);
    return 0;
}

template <class B>
int box_clear(PyObject* self) noexcept {
    if (PyObject** callable = sole_python_callable(as_box<B>(self)->value)) Py_CLEAR(*callable);
    return 0;
}

// Builds a class from its PyType_Spec; a failure is a violated invariant.
PyTypeObject* make_heap_type(const char* class_name, PyType_Spec& spec);

// The full name of a class of the submodule: "<module>.configuration.<class_name>".
#define KIV_CLASS_NAME(name) "kiv_api_client_common._kiv_api_client_common.configuration." name

// Whether `op` is == or !=, and the answer for equal operands.
inline PyObject* equality_result(int op, bool equal) {
    return Ref::borrow((op == Py_EQ) == equal ? Py_True : Py_False).release();
}

inline PyObject* not_implemented() { return Ref::borrow(Py_NotImplemented).release(); }

// A property that can be read but not deleted: the setter's answer to `del`.
inline void refuse_delete(PyObject* value, const char* name) {
    if (value == nullptr) {
        PyErr_Format(PyExc_AttributeError, "can't delete attribute '%s'", name);
        throw ErrorAlreadySet{};
    }
}

}  // namespace kiv::py
