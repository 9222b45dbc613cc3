/*
 * Turns Python objects into C++ strings and scope sets, and raises TypeError when an object has
 * the wrong type. Each failure sets the Python error first and then throws ErrorAlreadySet, so the
 * code that catches it only has to return null. add_processing_note adds a note naming the
 * argument to that pending error. The borrow guards take a reader or writer claim on a BorrowFlag
 * and raise RuntimeError when the claim conflicts.
 */
#include "convert.hpp"

#include "util/text.hpp"

namespace kiv::py {

void raise_not_instance(PyObject* object, const char* expected) {
    if (object == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
        throw ErrorAlreadySet{};
    }
    // The qualified name makes the message read "'int' object is not an instance of 'str'". If the
    // name cannot be fetched, check throws with that error set instead.
    Ref name = check(PyType_GetQualName(Py_TYPE(object)));
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
    throw ErrorAlreadySet{};
}

void add_processing_note(const char* name) noexcept {
    // The exception is taken out so that add_note runs with no error pending. It is put back
    // afterwards even when add_note failed.
    Ref exception = fetch_exception();
    if (!exception) return;
    Ref result =
        Ref::steal(PyObject_CallMethod(exception.get(), "add_note", "s",
                                       ("while processing '" + std::string(name) + "'").c_str()));
    // A note that cannot be attached must not hide the error it belongs to.
    if (!result) PyErr_Clear();
    restore_exception(std::move(exception));
}

std::string str_to_utf8(PyObject* str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (!data) throw ErrorAlreadySet{};
    return std::string(data, static_cast<std::size_t>(size));
}

std::string str_to_utf8_lossy(PyObject* str) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(str, &size)) {
        return std::string(data, static_cast<std::size_t>(size));
    }
    // Clears the encoding error left by the failed fast path before the text is rebuilt character
    // by character.
    PyErr_Clear();
    std::string out;
    const Py_ssize_t length = PyUnicode_GetLength(str);
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(str, i);
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        append_utf8(out, c);
    }
    return out;
}

Ref utf8_to_str(std::string_view text) {
    return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

std::string extract_string(PyObject* object) {
    if (!PyUnicode_Check(object)) raise_not_instance(object, "str");
    return str_to_utf8(object);
}

std::optional<std::set<std::string>> extract_scopes(PyObject* object) {
    if (object == Py_None) return std::nullopt;
    // Accepts set, frozenset and their subclasses; a list or tuple raises TypeError.
    if (!PyAnySet_Check(object)) raise_not_instance(object, "set");
    std::set<std::string> scopes;
    Ref iterator = check(PyObject_GetIter(object));
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        scopes.insert(extract_string(item.get()));
    }
    if (PyErr_Occurred()) throw ErrorAlreadySet{};
    return scopes;
}

ReadBorrow::ReadBorrow(BorrowFlag& flag) : flag_(flag) {
    // When the claim fails the constructor throws, so the destructor never runs and end_read is
    // not called for a read that was never counted.
    if (!flag_.try_read()) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        throw ErrorAlreadySet{};
    }
}

WriteBorrow::WriteBorrow(BorrowFlag& flag) : flag_(flag) {
    if (!flag_.try_write()) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        throw ErrorAlreadySet{};
    }
}

}  // namespace kiv::py
