// The module-init entry: one module object per process, owned by the first
// interpreter that imports it, with its functions and classes registered in
// a fixed order.
#include <atomic>

#include "module_parts.hpp"

namespace quorvane::py {

namespace {

// Holds no per-module state and no method table: init_module adds every function and class to the
// module after it is created.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quorvane",
    "Main Python module",
    0,        // no per-module state
    nullptr,  // every function is added by the module body
    nullptr, nullptr, nullptr, nullptr,
};

// Interpreter ID that owns the module, -1 until the first claim in init_module succeeds; after
// that it never changes.
std::atomic<std::int64_t> owner_interpreter{-1};
// Strong reference kept for the life of the process, so a repeated import in the owning
// interpreter gets this same module back rather than a second one.
PyObject* cached_module = nullptr;

PyMethodDef* const functions_in_order[] = {
    &resolve_diff_def,
    &resolve_diff_and_write_patch_def,
    &create_patch_def,
    &available_patches_def,
    &inspect_patch_file_def,
    &inspect_patch_bytes_def,
    &read_patch_def,
    &read_all_patches_def,
    &read_all_patches_bytes_def,
    &apply_patch_from_files_def,
    &apply_patch_from_bytes_def,
};

// Binds def to the module, with the module's name so the function reports it as __module__, then
// registers it under the name the function object reports; a non-str name or a failed UTF-8
// conversion throws PythonErrorSet with the Python error already set.
void add_function(PyObject* module, PyMethodDef* def) {
    Object module_name = own(PyModule_GetNameObject(module));
    Object fn = own(PyCFunction_NewEx(def, module, module_name.get()));
    Object name = own(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!PyUnicode_Check(name.get())) {
        raise_cannot_convert(name.get(), "str");
        throw PythonErrorSet{};
    }
    const char* n = PyUnicode_AsUTF8(name.get());
    if (n == nullptr) throw PythonErrorSet{};
    add_to_module(module, n, fn.get());
}

void add_class(PyObject* module, const char* name, PyTypeObject* type) {
    add_to_module(module, name, reinterpret_cast<PyObject*>(type));
}

PyObject* init_module() {
    PyInterpreterState* interp = PyInterpreterState_Get();
    std::int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1) return nullptr;
    std::int64_t expected = -1;
    // On failure the exchange writes the current owner into expected, so a re-import from the
    // owning interpreter (expected == id) still goes on.
    if (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "quorvane does not support sub-interpreters: it is already loaded in "
                        "another interpreter of this process");
        return nullptr;
    }
    if (cached_module != nullptr) return Py_NewRef(cached_module);

    Object module = own(PyModule_Create2(&module_def, PYTHON_API_VERSION));
    for (PyMethodDef* def : functions_in_order) add_function(module.get(), def);
    add_class(module.get(), "TensorDiff", tensor_diff_type(true));
    add_class(module.get(), "Patch", patch_type(true));

    // One reference stays in the cache and the other goes to the caller.
    cached_module = Py_NewRef(module.get());
    return module.release();
}

}  // namespace

}  // namespace quorvane::py

PyMODINIT_FUNC PyInit_quorvane(void) {
    return quorvane::py::guarded<PyObject*>(nullptr, quorvane::py::init_module);
}
