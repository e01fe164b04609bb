// The Patch class, an opaque holder of patch bytes. Its constructor and
// methods are rows like the module functions (see binding.hpp).
#include <new>

#include "module_parts.hpp"

namespace quorvane::py {

namespace {

struct PatchObject {
    PyObject_HEAD
    Bytes data;
};

PatchObject* as_patch(PyObject* self) { return reinterpret_cast<PatchObject*>(self); }

void patch_dealloc(PyObject* self) {
    as_patch(self)->data.~Bytes();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

struct PatchNew : Row {
    static constexpr Kind kind = Kind::Constructor;
    static constexpr const char* cls = "Patch";
    static constexpr const char* name = "__new__";
    static constexpr Param params[] = {{"data"}};
    static constexpr const char* doc =
        "Opaque Patch object held in Python.\n"
        "\n"
        "It stores the raw patch bytes and provides\n"
        "convenience methods to inspect and serialize.";

    static PyResult<Object> run(Bytes data) { return new_patch(std::move(data)); }
};

// The constructor under another name, as a static method.
struct PatchFromBytes : PatchNew {
    static constexpr Kind kind = Kind::StaticMethod;
    static constexpr const char* name = "from_bytes";
    static constexpr const char* doc = "";
};

struct PatchToBytes : Row {
    static constexpr Kind kind = Kind::Method;
    static constexpr const char* cls = "Patch";
    static constexpr const char* name = "to_bytes";
    static constexpr const char* doc = "";

    static PyResult<Object> run(PyObject* self) { return new_bytes(as_patch(self)->data); }
};

struct PatchInspect : Row {
    static constexpr Kind kind = Kind::Method;
    static constexpr const char* cls = "Patch";
    static constexpr const char* name = "inspect";
    static constexpr const char* doc = "";

    // On a copy, so that the object's bytes stay as they are.
    static PyResult<Object> run(PyObject* self) { return inspect_patch_data(Bytes(as_patch(self)->data.span())); }
};

PyMethodDef patch_methods[] = {
    method_def<PatchToBytes>(),
    method_def<PatchFromBytes>(),
    method_def<PatchInspect>(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot patch_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(construct<PatchNew>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(patch_dealloc)},
    {Py_tp_methods, patch_methods},
    {Py_tp_doc, const_cast<char*>(doc_of<PatchNew>())},
    {0, nullptr},
};

// In "builtins", not "quorvane", on purpose: its repr, __module__ and the
// name pickle reports read that way, and callers rely on it.
PyType_Spec patch_spec = {"builtins.Patch", sizeof(PatchObject), 0, kClassFlags, patch_slots};

}  // namespace

PyTypeObject* patch_type(bool during_init) {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) type = make_type(patch_spec, "Patch", during_init);
    return type;
}

Object new_patch(Bytes data) {
    PyTypeObject* type = patch_type();
    Object o = Object::steal(type->tp_alloc(type, 0));
    if (!o) return {};
    new (&as_patch(o.get())->data) Bytes(std::move(data));
    return o;
}

}  // namespace quorvane::py
