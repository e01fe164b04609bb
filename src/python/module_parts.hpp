// What the module's source files offer one another: the module function
// table, the class types and object constructors, and the shared steps.
#pragma once

#include "binding.hpp"
#include "diff.hpp"

namespace quorvane::py {

// The module functions, in the order the module adds them; ends with an
// empty record.
extern PyMethodDef module_functions[];

// Class types: created on first need and kept for the life of the process.
// A failure outside module initialisation prints the pending error and throws
// InternalFault("failed to create type object for <Name>"); during it the
// result is nullptr with the exception set.
PyTypeObject* tensor_diff_type(bool during_init = false);
PyTypeObject* tensor_delta_type();
PyTypeObject* patch_type(bool during_init = false);

Object new_tensor_diff(TensorDiff record);
Object new_patch(Bytes data);

// The inspection tuple of patch bytes, or OSError "open patch bytes error:
// ..." when they do not open.
PyResult<Object> inspect_patch_data(Bytes data);

}  // namespace quorvane::py
