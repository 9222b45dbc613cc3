#include "type_support.hpp"

#include "util/invariant.hpp"

namespace kiv::py {

PyTypeObject* make_heap_type(const char* class_name, PyType_Spec& spec) {
    // Shared by every interpreter state of the process: nobody may change a class for the rest.
    spec.flags |= Py_TPFLAGS_IMMUTABLETYPE;
    PyObject* type = PyType_FromSpec(&spec);
    if (!type) {
        PyErr_WriteUnraisable(nullptr);
        invariant_violated(std::string("failed to create type object for `") + class_name + "`");
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace kiv::py
