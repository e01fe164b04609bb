// The module functions: diffing two tensor files, writing a patch between
// them, and inspecting, reading and applying patch files. Each is one row
// (see binding.hpp); module_functions lists them in registration order.
//
// Most docs say their point two or three times in other words. That is
// deliberate: help() shows them as users have read them, and callers match
// their texts.
#include <algorithm>
#include <cstring>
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

// One tensor of the result. Its bytes object is filled once, from the
// origin file or from the patch, and handed to Python as it is.
struct ResultTensor {
    std::vector<std::uint64_t> shape;
    TensorDtype dtype;
    Object data;
};
using ResultTensors = std::unordered_map<std::string, ResultTensor, NameHash>;

std::span<std::uint8_t> bytes_span(const Object& bytes) {
    return {reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.get())),
            static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))};
}

// A new bytes object of n bytes for the caller to fill before anyone sees
// it; none, and no Python error left set, when the memory cannot be had.
Object new_unfilled_bytes(std::size_t n) {
    Object bytes;
    if (n <= static_cast<std::size_t>(PY_SSIZE_T_MAX))
        bytes = Object::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
    if (!bytes) PyErr_Clear();
    return bytes;
}

// Hands out the one block an entry may take as a fresh bytes object.
class BytesSink final : public TensorSink {
public:
    std::uint8_t* allocate(std::size_t n) override {
        block = new_unfilled_bytes(n);
        return block ? bytes_span(block).data() : nullptr;
    }
    Object block;
};

// (name, dtype_str, shape, data_bytes) of one tensor of the result.
Object result_tuple(const std::string& name, const ResultTensor& t) {
    Object n, dtype, shape;
    if (!(n = new_str(name)) || !(dtype = new_str(dtype_name(t.dtype))) || !(shape = new_u64_list(t.shape)))
        return {};
    return Object::steal(PyTuple_Pack(4, n.get(), dtype.get(), shape.get(), t.data.get()));
}

// Rebuilds every entry of an open patch over the origin's tensors and
// returns every tensor of the result.
PyResult<Object> apply_patch(ResultTensors& tensors, TensorPatchFile& patch) {
    std::vector<std::string> names = patch.patch_names();
    std::sort(names.begin(), names.end());
    RebuildScratch scratch;
    BytesSink sink;
    for (const std::string& name : names) {
        // Every entry is rebuilt against the origin file's own bytes: each
        // name occurs once in an index, so no entry sees another's result,
        // and the origin's bytes may be overwritten by it.
        auto found = tensors.find(name);
        std::optional<std::span<std::uint8_t>> base;
        if (found != tensors.end()) base = bytes_span(found->second.data);
        sink.block = Object();
        auto rebuilt = patch.rebuild_entry(name, base, sink, scratch);
        if (!rebuilt) return unexpected(Failure::runtime_error("apply patch error: " + rebuilt.error().text()));
        Object data = rebuilt->in == RebuiltIn::Origin ? found->second.data : std::move(sink.block);
        tensors.insert_or_assign(name, ResultTensor{std::move(rebuilt->record.shape), rebuilt->record.dtype,
                                                    std::move(data)});
    }

    Object list = Object::steal(PyList_New(static_cast<Py_ssize_t>(tensors.size())));
    if (!list) return python_error();
    Py_ssize_t i = 0;
    for (auto& [name, t] : tensors) {
        Object item = result_tuple(name, t);
        if (!item) return python_error();
        PyList_SET_ITEM(list.get(), i++, item.release());
    }
    return list;
}

// The origin file's tensors, each in a bytes object of its own. The header
// is read and the whole file checked first; then each tensor's bytes are
// read straight into its object, in file order, which is one pass over the
// file. A file whose size says nothing (a pipe, say) is read whole first.
PyResult<ResultTensors> read_origin(const std::string& path) {
    auto failed = [](Error e) { return unexpected(Failure::os_error("read origin error: " + e.text())); };
    auto file = File::open_read(path);
    if (!file) return failed(std::move(file).error());
    auto size = file->size();
    if (!size) return failed(std::move(size).error());

    ResultTensors tensors;
    if (*size == 0) {
        auto whole = read_to_end(*file);
        if (!whole) return failed(std::move(whole).error());
        auto parsed = parse_tensor_file(*whole, "origin deserialize: ");
        if (!parsed) return unexpected(std::move(parsed).error());
        tensors.reserve(parsed->tensors().size());
        for (const auto& t : parsed->tensors()) {
            // An object of its own, never one the interpreter shares (a
            // one-byte bytes object is), as entries are written over it.
            Object data = new_unfilled_bytes(t.data.size());
            if (!data) return failed(Error::out_of_memory());
            if (!t.data.empty()) std::memcpy(bytes_span(data).data(), t.data.data(), t.data.size());
            tensors.insert_or_assign(t.name, ResultTensor{t.shape, t.dtype, std::move(data)});
        }
        return tensors;
    }

    Bytes head(static_cast<std::size_t>(std::min<std::uint64_t>(*size, 8)));
    if (auto ok = file->read_exact(head.mutable_span()); !ok) return failed(std::move(ok).error());
    const std::uint64_t extent = SafetensorsFile::header_extent(head.span(), *size);
    if (extent > head.size()) {
        const std::size_t start = head.size();
        if (!head.try_resize(static_cast<std::size_t>(extent))) return failed(Error::out_of_memory());
        if (auto ok = file->read_exact(head.mutable_span().subspan(start)); !ok)
            return failed(std::move(ok).error());
    }
    auto parsed = SafetensorsFile::parse_header(head.span(), *size);
    if (!parsed) return unexpected(Failure::runtime_error("origin deserialize: " + parsed.error().text()));

    // The tensors tile the data area, so in file order (empty ones first
    // where they share a place) each starts where the one before ended.
    struct Placed {
        const SafetensorsFile::Tensor* tensor;
        std::uint64_t length;
    };
    std::vector<Placed> in_file_order;
    in_file_order.reserve(parsed->tensors().size());
    for (const auto& t : parsed->tensors())
        in_file_order.push_back({&t, tensor_byte_length(t.dtype, t.shape).value_or(0)});
    std::sort(in_file_order.begin(), in_file_order.end(), [](const Placed& a, const Placed& b) {
        return a.tensor->offset != b.tensor->offset ? a.tensor->offset < b.tensor->offset : a.length < b.length;
    });
    tensors.reserve(in_file_order.size());
    std::uint64_t position = extent;
    for (const auto& [t, length] : in_file_order) {
        if (t->offset != position) broken_invariant("origin tensors do not follow each other");
        Object data = new_unfilled_bytes(static_cast<std::size_t>(length));
        if (!data) return failed(Error::out_of_memory());
        if (auto ok = file->read_exact(bytes_span(data)); !ok) return failed(std::move(ok).error());
        position += length;
        tensors.insert_or_assign(t->name, ResultTensor{t->shape, t->dtype, std::move(data)});
    }
    return tensors;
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
        return apply_patch(*origin, *patch);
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
        return apply_patch(*origin, *patch);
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
