// The module functions: diffing two tensor files, writing a patch between
// them, and inspecting, reading and applying patch files. Each is one row
// (see binding.hpp); module_functions lists them in registration order.
//
// Most docs say their point two or three times in other words. That is
// deliberate: help() shows them as users have read them, and callers match
// their texts.
#include <algorithm>
#include <unordered_map>

#include "checked.hpp"
#include "module_parts.hpp"
#include "safetensors.hpp"
#include "tensor_patch.hpp"

namespace quorvane::py {

namespace {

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

// A tensor file parsed over buffer, or RuntimeError "<prefix><reader error>".
PyResult<SafetensorsFile> parse_tensor_file(const Bytes& buffer, const char* prefix) {
    auto parsed = SafetensorsFile::parse(buffer);
    if (!parsed) return unexpected(Failure::runtime_error(prefix + parsed.error().text()));
    return std::move(*parsed);
}

// Opens the patch file at path; open_prefix leads the message when the file
// does not open.
PyResult<TensorPatchFile> open_patch_at(const std::string& path, const char* open_prefix) {
    auto file = or_os_error(File::open_read(path), open_prefix);
    if (!file) return unexpected(std::move(file).error());
    return or_os_error(open_patch_file(std::move(*file)), "open patch file error: ");
}

PyResult<TensorPatchFile> open_patch_buffer(Bytes data) {
    return or_os_error(open_patch_bytes(std::move(data)), "open patch bytes error: ");
}

// What build makes of the patch file at path (opened as available_patches
// and read_patch do), or the failure to open it.
template <class Build>
PyResult<Object> from_patch_at(const std::string& path, Build build) {
    auto patch = open_patch_at(path, "open file error: ");
    if (!patch) return unexpected(std::move(patch).error());
    return build(*patch);
}

// The same for patch bytes.
template <class Build>
PyResult<Object> from_patch_buffer(Bytes data, Build build) {
    auto patch = open_patch_buffer(std::move(data));
    if (!patch) return unexpected(std::move(patch).error());
    return build(*patch);
}

Object names_list(const TensorPatchFile& patch) {
    std::vector<std::string> names = patch.patch_names();
    Object list = Object::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < names.size(); ++i) {
        Object name = new_str(names[i]);
        if (!name) return {};
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name.release());
    }
    return list;
}

Object new_u64(std::uint64_t v) { return Object::steal(PyLong_FromUnsignedLongLong(v)); }

Object inspection_tuple(const TensorPatchFile& patch) {
    const PatchHeader& h = patch.header();
    Object origin, dest, mlen, off, names;
    if (!(origin = new_str(h.origin_hash)) || !(dest = new_str(h.dest_hash)) ||
        !(mlen = new_u64(h.metadata_len)) || !(off = new_u64(h.data_offset)) || !(names = names_list(patch)))
        return {};
    return Object::steal(PyTuple_Pack(5, origin.get(), dest.get(), mlen.get(), off.get(), names.get()));
}

// (dtype_str, shape, data_bytes, is_delta), led by the name when one is given.
Object entry_tuple(const std::string* name, const PatchEntry& e) {
    Object dtype, shape, data;
    if (!(dtype = new_str(dtype_name(e.record.dtype))) || !(shape = new_u64_list(e.record.shape)) ||
        !(data = new_bytes(e.data)))
        return {};
    PyObject* flag = e.record.is_delta ? Py_True : Py_False;
    if (name == nullptr) return Object::steal(PyTuple_Pack(4, dtype.get(), shape.get(), data.get(), flag));
    Object n = new_str(*name);
    if (!n) return {};
    return Object::steal(PyTuple_Pack(5, n.get(), dtype.get(), shape.get(), data.get(), flag));
}

PyResult<Object> all_entries_list(TensorPatchFile& patch) {
    auto entries = patch.read_all_entries();
    if (!entries) return unexpected(Failure::os_error("read_all_patches error: " + entries.error().text()));
    Object list = Object::steal(PyList_New(static_cast<Py_ssize_t>(entries->size())));
    if (!list) return python_error();
    for (std::size_t i = 0; i < entries->size(); ++i) {
        auto& [name, entry] = (*entries)[i];
        Object item = entry_tuple(&name, entry);
        if (!item) return python_error();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
        entry.data = Bytes();  // hand memory back while the list grows
    }
    return list;
}

// ---- diffing and writing ----

// Reads and parses both files and writes the patch between them to
// out_patch.
PyResult<void> write_patch_between_files(const std::string& path_origin, const std::string& path_dest,
                                         const std::string& out_patch, bool allow_lossy) {
    // Each input's identity comes from the open it was read through, so the
    // output check below sees through links and "." paths. The content
    // hashes are made as the bytes arrive, while they are in cache.
    StreamedContentHash origin_hash, dest_hash;
    auto origin_read = or_os_error(read_file_with_id(path_origin, &origin_hash), "read origin error: ");
    if (!origin_read) return unexpected(std::move(origin_read).error());
    auto origin = parse_tensor_file(origin_read->bytes, "origin deserialize: ");
    if (!origin) return unexpected(std::move(origin).error());
    auto dest_read = or_os_error(read_file_with_id(path_dest, &dest_hash), "read dest error: ");
    if (!dest_read) return unexpected(std::move(dest_read).error());
    auto dest = parse_tensor_file(dest_read->bytes, "dest deserialize: ");
    if (!dest) return unexpected(std::move(dest).error());
    const FileId inputs[] = {origin_read->id, dest_read->id};
    const KnownHashes known{origin_hash.content_hash(*origin, origin_read->bytes),
                            dest_hash.content_hash(*dest, dest_read->bytes)};
    // The diff is dropped at once: no need to copy the changed tensors.
    auto diff = diff_and_write_patch(*origin, *dest, out_patch, allow_lossy, DiffCopies::WithoutTensors,
                                     inputs, nullptr, known);
    if (!diff)
        return unexpected(Failure::runtime_error("resolve/write patch failed: " +
                                                 Failure::from_io(diff.error()).text()));
    return {};
}

struct ResolveDiff : Row {
    static constexpr const char* name = "resolve_diff";
    static constexpr Param params[] = {{"path_origin"}, {"path_dest"}};
    static constexpr const char* doc =
        "Compute a tensor-level diff between two safetensors files.\n"
        "\n"
        "path_origin: path to the origin safetensors file\n"
        "path_dest: path to the destination safetensors file\n"
        "returns: a TensorDiff describing changed / new tensors between origin and dest\n"
        "\n"
        "Parameters:\n"
        "    path_origin: path to the origin safetensors file\n"
        "    path_dest: path to the destination safetensors file\n"
        "Returns:\n"
        "    a TensorDiff describing changed / new tensors between origin and dest\n";

    static PyResult<Object> run(const std::string& origin_path, const std::string& dest_path) {
        // Both files are read before either is parsed.
        auto origin_bytes = or_os_error(read_file_bytes(origin_path), "read file error: ");
        if (!origin_bytes) return unexpected(std::move(origin_bytes).error());
        auto dest_bytes = or_os_error(read_file_bytes(dest_path), "read file error: ");
        if (!dest_bytes) return unexpected(std::move(dest_bytes).error());
        auto origin = parse_tensor_file(*origin_bytes, "origin deserialize: ");
        if (!origin) return unexpected(std::move(origin).error());
        auto dest = parse_tensor_file(*dest_bytes, "dest deserialize: ");
        if (!dest) return unexpected(std::move(dest).error());
        auto diff = compute_diff(*origin, *dest);
        if (!diff) return unexpected(Failure::runtime_error("hash error: " + diff.error().text()));
        return new_tensor_diff(std::move(*diff));
    }
};

// The three paths show "..." as their default in the signature; None given
// for allow_lossy counts as False.
struct ResolveDiffAndWritePatch : Row {
    static constexpr const char* name = "resolve_diff_and_write_patch";
    static constexpr Param params[] = {
        {.name = "path_origin", .shown = "...", .value = "origin.safetensor"},
        {.name = "path_dest", .shown = "...", .value = "dest.safetensor"},
        {.name = "out_patch", .shown = "...", .value = "diff.tpatch"},
        {.name = "allow_lossy", .shown = "False", .value = false, .none_is_default = true},
    };
    static constexpr const char* doc =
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
        "disabled; True allows lossy quantization for higher compression.\n";

    static PyResult<Object> run(const std::string& origin, const std::string& dest, const std::string& out,
                                bool lossy) {
        auto written = write_patch_between_files(origin, dest, out, lossy);
        if (!written) return unexpected(std::move(written).error());
        return Object::borrow(Py_None);
    }
};

// Writes the patch into a temporary file and reads it back.
struct CreatePatch : Row {
    static constexpr const char* name = "create_patch";
    static constexpr Param params[] = {{"path_origin"}, {"path_dest"}};
    static constexpr const char* doc =
        "Create a Patch by computing the diff between two safetensor files and\n"
        "returning the produced patch bytes as a `Patch` object.\n"
        "\n"
        "This only wraps `resolve_diff_and_write_patch`: it creates a temporary file\n"
        "on disk and reads it back into memory.\n"
        "The result is an in-memory `Patch` made by diffing two safetensors files,\n"
        "equivalent to running `resolve_diff_and_write_patch` on disk, with lossless\n"
        "compression choices by default (allow_lossy=False).\n"
        "Create an in-memory Patch from two safetensors files, as resolve_diff_and_write_patch does on disk, "
        "losslessly (allow_lossy=False).\n";

    static PyResult<Object> run(const std::string& origin, const std::string& dest) {
        auto temp = or_os_error(TempFile::create(), "create temp file failed: ");
        if (!temp) return unexpected(std::move(temp).error());
        if (auto written = write_patch_between_files(origin, dest, temp->path(), false); !written)
            return unexpected(
                Failure::runtime_error("resolve/write failed: " + std::move(written).error().text()));
        auto bytes = or_os_error(read_file_bytes(temp->path()), "read temp patch failed: ");
        if (!bytes) return unexpected(std::move(bytes).error());
        temp->remove();
        return new_patch(std::move(*bytes));
    }
};

// ---- inspection ----

struct AvailablePatches : Row {
    static constexpr const char* name = "available_patches";
    static constexpr Param params[] = {{"path"}};
    static constexpr const char* doc =
        "List available patch names inside a patch file.\n"
        "\n"
        "List available patch names inside a patch file.\n";

    static PyResult<Object> run(const std::string& path) { return from_patch_at(path, names_list); }
};

struct InspectPatchFile : Row {
    static constexpr const char* name = "inspect_patch_file";
    static constexpr Param params[] = {{"path"}};
    static constexpr const char* doc =
        "Inspect basic header information and available patch names for a patch file\n"
        "\n"
        "Inspect a patch file and return header info and available patch names.\n"
        "\n"
        "Returns (origin_hash, dest_hash, metadata_len, data_offset, [patch names])\n"
        "Inspect a patch file and return header info and available patch names. "
        "Returns (origin_hash, dest_hash, metadata_len, data_offset, [patch names])\n";

    static PyResult<Object> run(const std::string& path) { return from_patch_at(path, inspection_tuple); }
};

struct InspectPatchBytes : Row {
    static constexpr const char* name = "inspect_patch_bytes";
    static constexpr Param params[] = {{"data"}};
    static constexpr const char* doc =
        "Inspect a patch stored in-memory as bytes\n"
        "\n"
        "Inspect patch bytes in-memory and return header info and available patch names.\n"
        "Inspect patch bytes in-memory and return header info and available patch names.\n";

    static PyResult<Object> run(Bytes data) { return inspect_patch_data(std::move(data)); }
};

// ---- reading ----

struct ReadPatch : Row {
    static constexpr const char* name = "read_patch";
    static constexpr Param params[] = {{"path"}, {"name"}};
    static constexpr const char* doc =
        "Read a single patch from a patch file.\n"
        "\n"
        "Returns a tuple (dtype_str, shape, data_bytes, is_delta).\n"
        "Read a single patch from a patch file and return (dtype_str, shape, data_bytes, is_delta).\n";

    static PyResult<Object> run(const std::string& path, const std::string& entry_name) {
        return from_patch_at(path, [&](TensorPatchFile& patch) -> PyResult<Object> {
            auto entry = or_os_error(patch.get_patch_entry(entry_name), "read patch error: ");
            if (!entry) return unexpected(std::move(entry).error());
            return entry_tuple(nullptr, *entry);
        });
    }
};

struct ReadAllPatches : Row {
    static constexpr const char* name = "read_all_patches";
    static constexpr Param params[] = {{"path"}};
    static constexpr const char* doc =
        "Read all patches and payloads from a patch file.\n"
        "\n"
        "Returns a list of tuples (name, dtype_str, shape, data_bytes, is_delta).\n"
        "Every entry of the patch file is read and returned as a tuple\n"
        "(name, dtype_str, shape, data_bytes, is_delta), all of them in one list.\n"
        "Read all patches from a patch file: a list of (name, dtype_str, shape, data_bytes, is_delta).\n";

    static PyResult<Object> run(const std::string& path) { return from_patch_at(path, all_entries_list); }
};

struct ReadAllPatchesBytes : Row {
    static constexpr const char* name = "read_all_patches_bytes";
    static constexpr Param params[] = {{"data"}};
    static constexpr const char* doc =
        "Read all patches and payloads from in-memory patch bytes\n"
        "\n"
        "Read all patch entries from in-memory patch bytes. Returns a list of tuples\n"
        "(name, dtype_str, shape, data_bytes, is_delta).\n"
        "Read all patch entries from in-memory patch bytes: a list of (name, dtype_str, shape, data_bytes, "
        "is_delta).\n";

    static PyResult<Object> run(Bytes data) { return from_patch_buffer(std::move(data), all_entries_list); }
};

// ---- applying ----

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
    for (std::uint64_t d : shape) {
        auto product = checked_mul(need, d);
        if (!product) return false;
        need = *product;
    }
    return n == need;
}

// (name, dtype_str, shape, data_bytes) of one tensor of the result.
Object result_tuple(const std::string& name, const ResultTensor& t) {
    Object n, dtype, shape, data;
    if (!(n = new_str(name)) || !(dtype = new_str(dtype_name(t.dtype))) || !(shape = new_u64_list(t.shape)) ||
        !(data = new_bytes(t.bytes())))
        return {};
    return Object::steal(PyTuple_Pack(4, n.get(), dtype.get(), shape.get(), data.get()));
}

// Rebuilds every entry of an open patch against the parsed origin and
// returns every tensor of the result.
PyResult<Object> apply_patch(const SafetensorsFile& origin, TensorPatchFile& patch) {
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
        if (!entry) return unexpected(Failure::runtime_error("apply patch error: " + entry.error().text()));
        // A payload made for another origin can decode to bytes that are no
        // tensor of the entry's dtype and shape; that is no result.
        if (!fits_dtype_and_shape(entry->data.size(), entry->record.dtype, entry->record.shape))
            return unexpected(Failure::runtime_error(
                "apply patch error: rebuilt tensor length does not match its dtype and shape (\"" + name +
                "\")"));
        tensors.insert_or_assign(name, ResultTensor{std::move(entry->record.shape), entry->record.dtype, {},
                                                    std::move(entry->data), true});
    }

    Object list = Object::steal(PyList_New(static_cast<Py_ssize_t>(tensors.size())));
    if (!list) return python_error();
    Py_ssize_t i = 0;
    for (auto& [name, t] : tensors) {
        Object item = result_tuple(name, t);
        if (!item) return python_error();
        t.owned = Bytes();
        PyList_SET_ITEM(list.get(), i++, item.release());
    }
    return list;
}

// Reads and parses the origin file of an apply call.
struct Origin {
    Bytes buffer;
    SafetensorsFile file;
};

PyResult<Origin> read_origin(const std::string& path) {
    auto buffer = or_os_error(read_file_bytes(path), "read origin error: ");
    if (!buffer) return unexpected(std::move(buffer).error());
    auto parsed = parse_tensor_file(*buffer, "origin deserialize: ");
    if (!parsed) return unexpected(std::move(parsed).error());
    // The parsed file's views point into the buffer's heap block, which the
    // move below does not relocate.
    return Origin{std::move(*buffer), std::move(*parsed)};
}

struct ApplyPatchFromFiles : Row {
    static constexpr const char* name = "apply_patch_from_files";
    static constexpr Param params[] = {{"origin_path"}, {"patch_path"}};
    static constexpr const char* doc =
        "Apply a patch file to an origin safetensors file and return the resulting\n"
        "set of tensors as a list of tuples: (name, dtype_str, shape, data_bytes).\n"
        "\n"
        "The patch file is applied to the origin safetensors file and the reconstructed\n"
        "tensors are returned; residual, sparse and quant payloads are decoded where\n"
        "possible, with the origin bytes used to rebuild the deltas. The result is a list\n"
        "of tuples (name, dtype_str, shape, data_bytes).\n"
        "Apply a patch file to an origin safetensors file: reconstructed tensors as a list of (name, "
        "dtype_str, shape, data_bytes).\n";

    static PyResult<Object> run(const std::string& origin_path, const std::string& patch_path) {
        auto origin = read_origin(origin_path);
        if (!origin) return unexpected(std::move(origin).error());
        auto patch = open_patch_at(patch_path, "open patch file error: ");
        if (!patch) return unexpected(std::move(patch).error());
        return apply_patch(origin->file, *patch);
    }
};

struct ApplyPatchFromBytes : Row {
    static constexpr const char* name = "apply_patch_from_bytes";
    static constexpr Param params[] = {{"origin_path"}, {"patch_bytes"}};
    static constexpr const char* doc =
        "Apply a patch provided as bytes to an origin safetensors file and return\n"
        "the resulting tensors as a list of tuples (name, dtype_str, shape, data_bytes).\n"
        "\n"
        "The patch bytes are applied to the origin safetensors file and the reconstructed\n"
        "tensors are returned, with deltas decoded where possible. The result is a list\n"
        "of tuples (name, dtype_str, shape, data_bytes).\n"
        "Apply patch bytes to an origin safetensors file: reconstructed tensors as a list of (name, "
        "dtype_str, shape, data_bytes).\n";

    static PyResult<Object> run(const std::string& origin_path, Bytes patch_bytes) {
        auto origin = read_origin(origin_path);
        if (!origin) return unexpected(std::move(origin).error());
        auto patch = open_patch_buffer(std::move(patch_bytes));
        if (!patch) return unexpected(std::move(patch).error());
        return apply_patch(origin->file, *patch);
    }
};

}  // namespace

PyResult<Object> inspect_patch_data(Bytes data) { return from_patch_buffer(std::move(data), inspection_tuple); }

PyMethodDef module_functions[] = {
    method_def<ResolveDiff>(),
    method_def<ResolveDiffAndWritePatch>(),
    method_def<CreatePatch>(),
    method_def<AvailablePatches>(),
    method_def<InspectPatchFile>(),
    method_def<InspectPatchBytes>(),
    method_def<ReadPatch>(),
    method_def<ReadAllPatches>(),
    method_def<ReadAllPatchesBytes>(),
    method_def<ApplyPatchFromFiles>(),
    method_def<ApplyPatchFromBytes>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace quorvane::py
