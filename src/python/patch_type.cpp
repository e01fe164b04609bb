// The Patch class, an opaque holder of patch bytes, and create_patch, which
// makes one by writing the patch into a temporary file and reading it back.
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

const ArgSpec patch_new_args = {"__new__", "Patch", {"data"}, 1};
const ArgSpec from_bytes_args = {"from_bytes", "Patch", {"data"}, 1};

PyObject* patch_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[1];
        if (!bind_tuple(patch_new_args, args, kwargs, slots)) return nullptr;
        Bytes data;
        convert_arg("data", slots[0], data, to_bytes);
        return new_patch(std::move(data)).release();
    });
}

PyObject* patch_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[1];
        if (!bind_fastcall(from_bytes_args, args, nargs, kwnames, slots)) return nullptr;
        Bytes data;
        convert_arg("data", slots[0], data, to_bytes);
        return new_patch(std::move(data)).release();
    });
}

PyObject* patch_to_bytes(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return new_bytes(as_patch(self)->data).release(); });
}

PyObject* patch_inspect(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        return inspect_patch_data(Bytes(as_patch(self)->data.span())).release();
    });
}

PyMethodDef patch_methods[] = {
    {"to_bytes", patch_to_bytes, METH_NOARGS, "to_bytes($self)\n--\n\n"},
    {"from_bytes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(patch_from_bytes)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_bytes(data)\n--\n\n"},
    {"inspect", patch_inspect, METH_NOARGS, "inspect($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot patch_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(patch_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(patch_dealloc)},
    {Py_tp_methods, patch_methods},
    {Py_tp_doc, const_cast<char*>("Patch(data)\n--\n\n"
                                  "Opaque Patch object held in Python.\n"
                                  "\n"
                                  "It stores the raw patch bytes and provides\n"
                                  "convenience methods to inspect and serialize.")},
    {0, nullptr},
};

PyType_Spec patch_spec = {"builtins.Patch", sizeof(PatchObject), 0, Py_TPFLAGS_DEFAULT, patch_slots};

const ArgSpec create_patch_args = {"create_patch", nullptr, {"path_origin", "path_dest"}, 2};

PyObject* create_patch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[2];
        if (!bind_fastcall(create_patch_args, args, nargs, kwnames, slots)) return nullptr;
        std::string origin, dest;
        convert_arg("path_origin", slots[0], origin, to_text);
        convert_arg("path_dest", slots[1], dest, to_text);

        TempFile temp = take_or_raise_os(TempFile::create(), "create temp file failed: ");
        if (auto failure = write_patch_between_files(origin, dest, temp.path(), false))
            raise_failure(Failure::runtime_error("resolve/write failed: " + failure->text()));
        Bytes bytes = take_or_raise_os(read_file_bytes(temp.path()), "read temp patch failed: ");
        temp.remove();
        return new_patch(std::move(bytes)).release();
    });
}

}  // namespace

PyTypeObject* patch_type(bool during_init) {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) type = make_type(patch_spec, "Patch", during_init);
    return type;
}

Object new_patch(Bytes data) {
    PyTypeObject* type = patch_type();
    Object o = own(type->tp_alloc(type, 0));
    new (&as_patch(o.get())->data) Bytes(std::move(data));
    return o;
}

PyMethodDef create_patch_def = {
    "create_patch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(create_patch)),
    METH_FASTCALL | METH_KEYWORDS,
    "create_patch(path_origin, path_dest)\n--\n\n"
    "Create a Patch by computing the diff between two safetensor files and\n"
    "returning the produced patch bytes as a `Patch` object.\n"
    "\n"
    "This only wraps `resolve_diff_and_write_patch`: it creates a temporary file\n"
    "on disk and reads it back into memory.\n"
    "The result is an in-memory `Patch` made by diffing two safetensors files,\n"
    "equivalent to running `resolve_diff_and_write_patch` on disk, with lossless\n"
    "compression choices by default (allow_lossy=False).\n"
    "Create an in-memory Patch from two safetensors files, as resolve_diff_and_write_patch does on disk, losslessly (allow_lossy=False).\n"};

}  // namespace quorvane::py
