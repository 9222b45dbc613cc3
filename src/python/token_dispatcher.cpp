// TokenDispatcher: an opaque handle on a configuration's shared token state. Python cannot make
// one; it comes from a builder's `oauth_session` and goes to `get_oauth_session`.
#include "boundary.hpp"
#include "classes.hpp"
#include "type_support.hpp"

namespace kiv::py {
namespace {

using TokenDispatcherBox = Box<TokenDispatcher>;

}  // namespace

// The type is created once through the OnceCell and shared afterwards. DISALLOW_INSTANTIATION
// means instances come only from to_python below. The GC flag, with traverse and clear, lets a
// refresh callable held inside the dispatcher be collected.
PyTypeObject* token_dispatcher_type_object() {
    static OnceCell<PyTypeObject> cell;
    return cell.get([] {
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<TokenDispatcherBox>)},
            {Py_tp_traverse, reinterpret_cast<void*>(box_traverse<TokenDispatcherBox>)},
            {Py_tp_clear, reinterpret_cast<void*>(box_clear<TokenDispatcherBox>)},
            {Py_tp_doc, const_cast<char*>("A wrapper for [`OAuthSession`] that provides "
                                          "thread-safe access to the inner tokens.")},
            {0, nullptr},
        };
        static PyType_Spec spec = {
            KIV_CLASS_NAME("TokenDispatcher"), sizeof(TokenDispatcherBox), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC, slots};
        return make_heap_type("TokenDispatcher", spec);
    });
}

Ref to_python(TokenDispatcher value) {
    return new_box<TokenDispatcherBox>(token_dispatcher_type_object(), std::move(value));
}

// Returns nullptr without setting a Python error when the object is of another type; the pointer
// refers into the instance and lives only as long as the instance does.
const TokenDispatcher* as_token_dispatcher(PyObject* object) {
    if (!PyObject_TypeCheck(object, token_dispatcher_type_object())) return nullptr;
    return &as_box<TokenDispatcherBox>(object)->value;
}

}  // namespace kiv::py
