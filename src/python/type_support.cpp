#include "type_support.hpp"

#include "util/invariant.hpp"

namespace kiv::py {

PyTypeObject* make_heap_type(const char* class_name, PyType_Spec& spec) {
    PyObject* type = PyType_FromSpec(&spec);
    if (!type) {
        PyErr_WriteUnraisable(nullptr);
        invariant_violated(std::string("failed to create type object for `") + class_name + "`");
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace kiv::py
