// How an entry's payload is stored: one of the four encodings, in plain form
// or as a zstd frame of it. The stored name is read into this form and
// written back from it by the records (tensor_patch/records.hpp).
#pragma once

#include <cstdint>
#include <string>

namespace quorvane {

enum class PayloadBase : std::uint8_t {
    Raw,        // the tensor's bytes
    Residual,   // destination minus origin, element-wise
    QuantRes8,  // an F32 residual quantised to one byte per value
    Sparse,     // the changed elements with their indices
    // A stored name that is none of the above, with or without "_zstd".
    // The reader passes such a payload through (zstd-decoded when the name
    // contains "zstd" anywhere), and error texts and the written record
    // show the name as it was stored.
    Unknown,
};

struct PayloadMethod {
    PayloadBase base = PayloadBase::Raw;
    // The payload is a zstd frame of the base encoding: the name ends in
    // "_zstd", or for an unknown name, contains "zstd" anywhere.
    bool zstd = false;
    // For Unknown only: the whole name as stored.
    std::string unknown_name;

    friend bool operator==(const PayloadMethod&, const PayloadMethod&) = default;
};

}  // namespace quorvane
