// The "TPAT" patch container: magic, header length, JSON PatchHeader,
// payloads, JSON index of TensorPatch records; its writer, its reader over a
// file or over bytes in memory, and entry reconstruction.
#pragma once

#include "tensor_patch/records.hpp"
#include "tensor_patch/writer.hpp"
#include "tensor_patch/reader.hpp"
