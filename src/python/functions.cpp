// The module functions that write, inspect, read and apply patch files.
#include <algorithm>
#include <unordered_map>

#include "module_parts.hpp"
#include "safetensors.hpp"
#include "tensor_patch.hpp"

namespace quorvane::py {

namespace {

using Fastcall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

PyCFunction as_cfunction(Fastcall f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// How module functions report a patch entry's dtype.
const char* dtype_name(TensorDtype d) {
    switch (d) {
        case TensorDtype::U8: return "U8";
        case TensorDtype::I32: return "I32";
        case TensorDtype::F32: return "F32";
        case TensorDtype::F64: return "F64";
        case TensorDtype::I64: return "I64";
        default: return "UNKNOWN";
    }
}

// Opens the patch file at path as available_patches and read_patch do.
TensorPatchFile open_patch_at(const std::string& path, const char* open_prefix) {
    File file = take_or_raise_os(File::open_read(path), open_prefix);
    return take_or_raise_os(open_patch_file(std::move(file)), "open patch file error: ");
}

Object names_list(const TensorPatchFile& patch) {
    std::vector<std::string> names = patch.patch_names();
    Object list = own(PyList_New(static_cast<Py_ssize_t>(names.size())));
    for (std::size_t i = 0; i < names.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_str(names[i]).release());
    return list;
}

Object inspection_tuple(const TensorPatchFile& patch) {
    const PatchHeader& h = patch.header();
    Object origin = new_str(h.origin_hash);
    Object dest = new_str(h.dest_hash);
    Object mlen = own(PyLong_FromUnsignedLongLong(h.metadata_len));
    Object off = own(PyLong_FromUnsignedLongLong(h.data_offset));
    Object names = names_list(patch);
    return own(PyTuple_Pack(5, origin.get(), dest.get(), mlen.get(), off.get(), names.get()));
}

// (dtype_str, shape, data_bytes, is_delta), led by the name when one is given.
Object entry_tuple(const std::string* name, const PatchEntry& e) {
    Object dtype = new_str(dtype_name(e.record.dtype));
    Object shape = new_u64_list(e.record.shape);
    Object data = new_bytes(e.data);
    PyObject* flag = e.record.is_delta ? Py_True : Py_False;
    if (name == nullptr) return own(PyTuple_Pack(4, dtype.get(), shape.get(), data.get(), flag));
    Object n = new_str(*name);
    return own(PyTuple_Pack(5, n.get(), dtype.get(), shape.get(), data.get(), flag));
}

Object all_entries_list(TensorPatchFile& patch) {
    auto entries = patch.read_all_entries();
    if (!entries) raise_failure(Failure::os_error("read_all_patches error: " + entries.error().text()));
    Object list = own(PyList_New(static_cast<Py_ssize_t>(entries->size())));
    for (std::size_t i = 0; i < entries->size(); ++i) {
        auto& [name, entry] = (*entries)[i];
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry_tuple(&name, entry).release());
        entry.data = Bytes();  // hand memory back while the list grows
    }
    return list;
}

// ---- resolve_diff_and_write_patch ----

const ArgSpec write_patch_args = {
    "resolve_diff_and_write_patch", nullptr, {"path_origin", "path_dest", "out_patch", "allow_lossy"}, 0};

PyObject* resolve_diff_and_write_patch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[4];
        if (!bind_fastcall(write_patch_args, args, nargs, kwnames, slots)) return nullptr;
        std::string origin = "origin.safetensor", dest = "dest.safetensor", out = "diff.tpatch";
        bool lossy = false;
        if (slots[0] != nullptr) convert_arg("path_origin", slots[0], origin, to_text);
        if (slots[1] != nullptr) convert_arg("path_dest", slots[1], dest, to_text);
        if (slots[2] != nullptr) convert_arg("out_patch", slots[2], out, to_text);
        if (slots[3] != nullptr && slots[3] != Py_None) convert_arg("allow_lossy", slots[3], lossy, to_bool);
        if (auto failure = write_patch_between_files(origin, dest, out, lossy)) raise_failure(std::move(*failure));
        Py_RETURN_NONE;
    });
}

// ---- inspection ----

const ArgSpec available_patches_args = {"available_patches", nullptr, {"path"}, 1};
const ArgSpec inspect_patch_file_args = {"inspect_patch_file", nullptr, {"path"}, 1};
const ArgSpec inspect_patch_bytes_args = {"inspect_patch_bytes", nullptr, {"data"}, 1};

PyObject* available_patches(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[1];
        if (!bind_fastcall(available_patches_args, args, nargs, kwnames, slots)) return nullptr;
        std::string path;
        convert_arg("path", slots[0], path, to_text);
        TensorPatchFile patch = open_patch_at(path, "open file error: ");
        return names_list(patch).release();
    });
}

PyObject* inspect_patch_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[1];
        if (!bind_fastcall(inspect_patch_file_args, args, nargs, kwnames, slots)) return nullptr;
        std::string path;
        convert_arg("path", slots[0], path, to_text);
        TensorPatchFile patch = open_patch_at(path, "open file error: ");
        return inspection_tuple(patch).release();
    });
}

PyObject* inspect_patch_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[1];
        if (!bind_fastcall(inspect_patch_bytes_args, args, nargs, kwnames, slots)) return nullptr;
        Bytes data;
        convert_arg("data", slots[0], data, to_bytes);
        return inspect_patch_data(std::move(data)).release();
    });
}

// ---- reading ----

const ArgSpec read_patch_args = {"read_patch", nullptr, {"path", "name"}, 2};
const ArgSpec read_all_patches_args = {"read_all_patches", nullptr, {"path"}, 1};
const ArgSpec read_all_patches_bytes_args = {"read_all_patches_bytes", nullptr, {"data"}, 1};

PyObject* read_patch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[2];
        if (!bind_fastcall(read_patch_args, args, nargs, kwnames, slots)) return nullptr;
        std::string path, name;
        convert_arg("path", slots[0], path, to_text);
        convert_arg("name", slots[1], name, to_text);
        TensorPatchFile patch = open_patch_at(path, "open file error: ");
        PatchEntry entry = take_or_raise_os(patch.get_patch_entry(name), "read patch error: ");
        return entry_tuple(nullptr, entry).release();
    });
}

PyObject* read_all_patches(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[1];
        if (!bind_fastcall(read_all_patches_args, args, nargs, kwnames, slots)) return nullptr;
        std::string path;
        convert_arg("path", slots[0], path, to_text);
        TensorPatchFile patch = open_patch_at(path, "open file error: ");
        return all_entries_list(patch).release();
    });
}

PyObject* read_all_patches_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[1];
        if (!bind_fastcall(read_all_patches_bytes_args, args, nargs, kwnames, slots)) return nullptr;
        Bytes data;
        convert_arg("data", slots[0], data, to_bytes);
        TensorPatchFile patch =
            take_or_raise_os(open_patch_bytes(std::move(data)), "open patch bytes error: ");
        return all_entries_list(patch).release();
    });
}

// ---- applying ----

const ArgSpec apply_files_args = {"apply_patch_from_files", nullptr, {"origin_path", "patch_path"}, 2};
const ArgSpec apply_bytes_args = {"apply_patch_from_bytes", nullptr, {"origin_path", "patch_bytes"}, 2};

// One tensor of the result: the origin's view until a patch entry replaces it.
struct ResultTensor {
    std::vector<std::uint64_t> shape;
    TensorDtype dtype;
    std::span<const std::uint8_t> view;
    Bytes owned;
    bool is_owned = false;
    std::span<const std::uint8_t> bytes() const { return is_owned ? owned.span() : view; }
};

// Whether bytes of length n hold exactly a tensor of this dtype and shape.
// A zero dimension empties the tensor whatever the others say; a product
// past 2^64 - 1 fits no buffer.
bool fits_dtype_and_shape(std::uint64_t n, TensorDtype dtype, std::span<const std::uint64_t> shape) {
    if (std::find(shape.begin(), shape.end(), std::uint64_t{0}) != shape.end()) return n == 0;
    std::uint64_t need = dtype_size(dtype);
    for (std::uint64_t d : shape)
        if (__builtin_mul_overflow(need, d, &need)) return false;
    return n == need;
}

// Rebuilds every entry of an open patch against the parsed origin and
// returns every tensor of the result.
Object apply_patch(const SafetensorsFile& origin, TensorPatchFile& patch) {
    // Keyed by names from both files: hashed with a key of the process's own.
    std::unordered_map<std::string, ResultTensor, NameHash> tensors;
    tensors.reserve(origin.tensors().size());
    for (const auto& t : origin.tensors())
        tensors.insert_or_assign(t.name, ResultTensor{t.shape, t.dtype, t.data, Bytes(), false});

    std::vector<std::string> names = patch.patch_names();
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // Every entry is rebuilt against the origin file's own bytes: each
        // name occurs once in an index, so no entry sees another's result.
        const SafetensorsFile::Tensor* o = origin.find(name);
        std::optional<std::span<const std::uint8_t>> base;
        if (o != nullptr) base = o->data;
        auto entry = patch.reconstruct_patch_entry(name, base);
        if (!entry) raise_failure(Failure::runtime_error("apply patch error: " + entry.error().text()));
        // A payload made for another origin can decode to bytes that are no
        // tensor of the entry's dtype and shape; that is no result.
        if (!fits_dtype_and_shape(entry->data.size(), entry->record.dtype, entry->record.shape))
            raise_failure(Failure::runtime_error(
                "apply patch error: rebuilt tensor length does not match its dtype and shape (\"" +
                name + "\")"));
        tensors.insert_or_assign(name, ResultTensor{std::move(entry->record.shape), entry->record.dtype, {},
                                                    std::move(entry->data), true});
    }

    Object list = own(PyList_New(static_cast<Py_ssize_t>(tensors.size())));
    Py_ssize_t i = 0;
    for (auto& [name, t] : tensors) {
        Object n = new_str(name);
        Object dtype = new_str(dtype_name(t.dtype));
        Object shape = new_u64_list(t.shape);
        Object data = new_bytes(t.bytes());
        t.owned = Bytes();
        PyList_SET_ITEM(list.get(), i++,
                        own(PyTuple_Pack(4, n.get(), dtype.get(), shape.get(), data.get())).release());
    }
    return list;
}

// Reads and parses the origin file of an apply call.
struct Origin {
    Bytes buffer;
    SafetensorsFile file;
};

Origin read_origin(const std::string& path) {
    Bytes buffer = take_or_raise_os(read_file_bytes(path), "read origin error: ");
    SafetensorsFile parsed = parse_or_raise(buffer, "origin deserialize: ");
    // The parsed file's views point into the buffer's heap block, which the
    // move below does not relocate.
    return Origin{std::move(buffer), std::move(parsed)};
}

PyObject* apply_patch_from_files(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[2];
        if (!bind_fastcall(apply_files_args, args, nargs, kwnames, slots)) return nullptr;
        std::string origin_path, patch_path;
        convert_arg("origin_path", slots[0], origin_path, to_text);
        convert_arg("patch_path", slots[1], patch_path, to_text);
        Origin origin = read_origin(origin_path);
        TensorPatchFile patch = open_patch_at(patch_path, "open patch file error: ");
        return apply_patch(origin.file, patch).release();
    });
}

PyObject* apply_patch_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[2];
        if (!bind_fastcall(apply_bytes_args, args, nargs, kwnames, slots)) return nullptr;
        std::string origin_path;
        Bytes patch_bytes;
        convert_arg("origin_path", slots[0], origin_path, to_text);
        convert_arg("patch_bytes", slots[1], patch_bytes, to_bytes);
        Origin origin = read_origin(origin_path);
        TensorPatchFile patch =
            take_or_raise_os(open_patch_bytes(std::move(patch_bytes)), "open patch bytes error: ");
        return apply_patch(origin.file, patch).release();
    });
}

}  // namespace

SafetensorsFile parse_or_raise(const Bytes& buffer, const char* prefix) {
    auto parsed = SafetensorsFile::parse(buffer);
    if (!parsed) raise_failure(Failure::runtime_error(prefix + parsed.error().text()));
    return std::move(*parsed);
}

std::optional<Failure> write_patch_between_files(const std::string& path_origin,
                                                 const std::string& path_dest,
                                                 const std::string& out_patch, bool allow_lossy) {
    // Each input's identity comes from the open it was read through, so the
    // output check below sees through links and "." paths.
    auto origin_read = read_file_with_id(path_origin);
    if (!origin_read) return Failure::os_error("read origin error: " + origin_read.error().text());
    auto origin = SafetensorsFile::parse(origin_read->bytes);
    if (!origin) return Failure::runtime_error("origin deserialize: " + origin.error().text());
    auto dest_read = read_file_with_id(path_dest);
    if (!dest_read) return Failure::os_error("read dest error: " + dest_read.error().text());
    auto dest = SafetensorsFile::parse(dest_read->bytes);
    if (!dest) return Failure::runtime_error("dest deserialize: " + dest.error().text());
    const FileId inputs[] = {origin_read->id, dest_read->id};
    // The diff is dropped at once: no need to copy the changed tensors.
    auto diff = diff_and_write_patch(*origin, *dest, out_patch, allow_lossy, DiffCopies::WithoutTensors,
                                     inputs);
    if (!diff)
        return Failure::runtime_error("resolve/write patch failed: " + Failure::from_io(diff.error()).text());
    return std::nullopt;
}

Object inspect_patch_data(Bytes data) {
    TensorPatchFile patch = take_or_raise_os(open_patch_bytes(std::move(data)), "open patch bytes error: ");
    return inspection_tuple(patch);
}

PyMethodDef resolve_diff_and_write_patch_def = {
    "resolve_diff_and_write_patch", as_cfunction(resolve_diff_and_write_patch), METH_FASTCALL | METH_KEYWORDS,
    "resolve_diff_and_write_patch(path_origin=..., path_dest=..., out_patch=..., allow_lossy=False)\n--\n\n"
    "Compute a patch file that transforms `path_origin` -> `path_dest` and write\n"
    "it to `out_patch` on disk.\n"
    "\n"
    "Signature:\n"
    "    path_origin: str = \"origin.safetensor\"\n"
    "    path_dest: str = \"dest.safetensor\"\n"
    "    out_patch: str = \"diff.tpatch\"\n"
    "    allow_lossy: bool = False\n"
    "\n"
    "With `allow_lossy` False (the default) the quantized lossy candidates are\n"
    "disabled; True allows lossy quantization for higher compression.\n"};

PyMethodDef available_patches_def = {
    "available_patches", as_cfunction(available_patches), METH_FASTCALL | METH_KEYWORDS,
    "available_patches(path)\n--\n\n"
    "List available patch names inside a patch file.\n"
    "\n"
    "List available patch names inside a patch file.\n"};

PyMethodDef inspect_patch_file_def = {
    "inspect_patch_file", as_cfunction(inspect_patch_file), METH_FASTCALL | METH_KEYWORDS,
    "inspect_patch_file(path)\n--\n\n"
    "Inspect basic header information and available patch names for a patch file\n"
    "\n"
    "Inspect a patch file and return header info and available patch names.\n"
    "\n"
    "Returns (origin_hash, dest_hash, metadata_len, data_offset, [patch names])\n"
    "Inspect a patch file and return header info and available patch names. "
    "Returns (origin_hash, dest_hash, metadata_len, data_offset, [patch names])\n"};

PyMethodDef inspect_patch_bytes_def = {
    "inspect_patch_bytes", as_cfunction(inspect_patch_bytes), METH_FASTCALL | METH_KEYWORDS,
    "inspect_patch_bytes(data)\n--\n\n"
    "Inspect a patch stored in-memory as bytes\n"
    "\n"
    "Inspect patch bytes in-memory and return header info and available patch names.\n"
    "Inspect patch bytes in-memory and return header info and available patch names.\n"};

PyMethodDef read_patch_def = {
    "read_patch", as_cfunction(read_patch), METH_FASTCALL | METH_KEYWORDS,
    "read_patch(path, name)\n--\n\n"
    "Read a single patch from a patch file.\n"
    "\n"
    "Returns a tuple (dtype_str, shape, data_bytes, is_delta).\n"
    "Read a single patch from a patch file and return (dtype_str, shape, data_bytes, is_delta).\n"};

PyMethodDef read_all_patches_def = {
    "read_all_patches", as_cfunction(read_all_patches), METH_FASTCALL | METH_KEYWORDS,
    "read_all_patches(path)\n--\n\n"
    "Read all patches and payloads from a patch file.\n"
    "\n"
    "Returns a list of tuples (name, dtype_str, shape, data_bytes, is_delta).\n"
    "Every entry of the patch file is read and returned as a tuple\n"
    "(name, dtype_str, shape, data_bytes, is_delta), all of them in one list.\n"
    "Read all patches from a patch file: a list of (name, dtype_str, shape, data_bytes, is_delta).\n"};

PyMethodDef read_all_patches_bytes_def = {
    "read_all_patches_bytes", as_cfunction(read_all_patches_bytes), METH_FASTCALL | METH_KEYWORDS,
    "read_all_patches_bytes(data)\n--\n\n"
    "Read all patches and payloads from in-memory patch bytes\n"
    "\n"
    "Read all patch entries from in-memory patch bytes. Returns a list of tuples\n"
    "(name, dtype_str, shape, data_bytes, is_delta).\n"
    "Read all patch entries from in-memory patch bytes: a list of (name, dtype_str, shape, data_bytes, is_delta).\n"};

PyMethodDef apply_patch_from_files_def = {
    "apply_patch_from_files", as_cfunction(apply_patch_from_files), METH_FASTCALL | METH_KEYWORDS,
    "apply_patch_from_files(origin_path, patch_path)\n--\n\n"
    "Apply a patch file to an origin safetensors file and return the resulting\n"
    "set of tensors as a list of tuples: (name, dtype_str, shape, data_bytes).\n"
    "\n"
    "The patch file is applied to the origin safetensors file and the reconstructed\n"
    "tensors are returned; residual, sparse and quant payloads are decoded where\n"
    "possible, with the origin bytes used to rebuild the deltas. The result is a list\n"
    "of tuples (name, dtype_str, shape, data_bytes).\n"
    "Apply a patch file to an origin safetensors file: reconstructed tensors as a list of (name, dtype_str, shape, data_bytes).\n"};

PyMethodDef apply_patch_from_bytes_def = {
    "apply_patch_from_bytes", as_cfunction(apply_patch_from_bytes), METH_FASTCALL | METH_KEYWORDS,
    "apply_patch_from_bytes(origin_path, patch_bytes)\n--\n\n"
    "Apply a patch provided as bytes to an origin safetensors file and return\n"
    "the resulting tensors as a list of tuples (name, dtype_str, shape, data_bytes).\n"
    "\n"
    "The patch bytes are applied to the origin safetensors file and the reconstructed\n"
    "tensors are returned, with deltas decoded where possible. The result is a list\n"
    "of tuples (name, dtype_str, shape, data_bytes).\n"
    "Apply patch bytes to an origin safetensors file: reconstructed tensors as a list of (name, dtype_str, shape, data_bytes).\n"};

}  // namespace quorvane::py
