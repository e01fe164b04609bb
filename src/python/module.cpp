// The module-init entry: one module object per process, owned by the first
// interpreter that imports it, with its functions and classes registered in
// a fixed order.
#include <atomic>

#include "module_parts.hpp"

namespace quorvane::py {

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quorvane",
    "Main Python module",
    0,        // no per-module state
    nullptr,  // every function is added by the module body
    nullptr, nullptr, nullptr, nullptr,
};

std::atomic<std::int64_t> owner_interpreter{-1};
PyObject* cached_module = nullptr;

bool add_function(PyObject* module, PyMethodDef* def) {
    Object module_name = Object::steal(PyModule_GetNameObject(module));
    if (!module_name) return false;
    Object fn = Object::steal(PyCFunction_NewEx(def, module, module_name.get()));
    if (!fn) return false;
    Object name = Object::steal(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!name) return false;
    if (!PyUnicode_Check(name.get())) {
        raise_cannot_convert(name.get(), "str");
        return false;
    }
    const char* n = PyUnicode_AsUTF8(name.get());
    return n != nullptr && add_to_module(module, n, fn.get());
}

bool add_class(PyObject* module, const char* name, PyTypeObject* type) {
    return type != nullptr && add_to_module(module, name, reinterpret_cast<PyObject*>(type));
}

PyObject* init_module() {
    PyInterpreterState* interp = PyInterpreterState_Get();
    std::int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1) return nullptr;
    std::int64_t expected = -1;
    if (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "quorvane does not support sub-interpreters: it is already loaded in "
                        "another interpreter of this process");
        return nullptr;
    }
    if (cached_module != nullptr) return Py_NewRef(cached_module);

    Object module = Object::steal(PyModule_Create2(&module_def, PYTHON_API_VERSION));
    if (!module) return nullptr;
    for (PyMethodDef* def = module_functions; def->ml_name != nullptr; ++def)
        if (!add_function(module.get(), def)) return nullptr;
    if (!add_class(module.get(), "TensorDiff", tensor_diff_type(true)) ||
        !add_class(module.get(), "Patch", patch_type(true)))
        return nullptr;

    cached_module = Py_NewRef(module.get());
    return module.release();
}

}  // namespace

}  // namespace quorvane::py

PyMODINIT_FUNC PyInit_quorvane(void) {
    return quorvane::py::guarded<PyObject*>(nullptr, quorvane::py::init_module);
}
