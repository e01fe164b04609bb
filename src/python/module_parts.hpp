// What the module's source files offer one another: the function records,
// the class types and object constructors, and the shared steps.
#pragma once

#include "binding.hpp"
#include "diff.hpp"
#include "safetensors.hpp"

namespace quorvane::py {

// Module function records, each defined next to its implementation.
extern PyMethodDef resolve_diff_def;
extern PyMethodDef resolve_diff_and_write_patch_def;
extern PyMethodDef create_patch_def;
extern PyMethodDef available_patches_def;
extern PyMethodDef inspect_patch_file_def;
extern PyMethodDef inspect_patch_bytes_def;
extern PyMethodDef read_patch_def;
extern PyMethodDef read_all_patches_def;
extern PyMethodDef read_all_patches_bytes_def;
extern PyMethodDef apply_patch_from_files_def;
extern PyMethodDef apply_patch_from_bytes_def;

// Class types: created on first need and kept for the life of the process.
// A failure outside module initialisation prints the pending error and throws
// InternalFault("failed to create type object for <Name>").
PyTypeObject* tensor_diff_type(bool during_init = false);
PyTypeObject* tensor_delta_type();
PyTypeObject* patch_type(bool during_init = false);

Object new_tensor_diff(TensorDiff record);
Object new_patch(Bytes data);

// A tensor file parsed over buffer, or RuntimeError "<prefix><reader error>"
// raised.
SafetensorsFile parse_or_raise(const Bytes& buffer, const char* prefix);

// Reads and parses both files and writes the patch between them to
// out_patch; nullopt on success, else the failure not yet raised.
std::optional<Failure> write_patch_between_files(const std::string& path_origin,
                                                 const std::string& path_dest,
                                                 const std::string& out_patch, bool allow_lossy);

// The inspection tuple of patch bytes; raises OSError "open patch bytes
// error: ..." (and throws PythonErrorSet) when they do not open.
Object inspect_patch_data(Bytes data);

// Creates a heap type from its spec; on failure outside module
// initialisation prints the error and throws the internal fault.
PyTypeObject* make_type(PyType_Spec& spec, const char* class_name, bool during_init);

}  // namespace quorvane::py
