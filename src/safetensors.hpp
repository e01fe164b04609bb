// Safetensors reader over a caller-owned buffer: tensor data stay views into
// that buffer, which must outlive the parsed file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dtype.hpp"
#include "result.hpp"

namespace quorvane {

enum class SafetensorsErrorCode {
    HeaderTooSmall,
    HeaderTooLarge,
    InvalidHeaderLength,
    InvalidHeader,
    InvalidHeaderStart,
    InvalidHeaderDeserialization,
    ValidationOverflow,
    TensorInvalidInfo,
    MetadataIncompleteBuffer,
    InvalidOffset,   // concerns one tensor
    TensorNotFound,  // concerns one tensor
};

struct SafetensorsError {
    SafetensorsErrorCode code;
    std::string tensor;  // for InvalidOffset and TensorNotFound

    // The error's name as messages show it: "HeaderTooSmall", or for the two
    // that concern a tensor InvalidOffset("name") with the name escaped.
    std::string text() const;
};

struct TensorView {
    TensorDtype dtype;
    std::vector<std::uint64_t> shape;
    std::span<const std::uint8_t> data;
};

class SafetensorsFile {
public:
    struct Tensor {
        std::string name;
        TensorDtype dtype;
        std::vector<std::uint64_t> shape;
        std::span<const std::uint8_t> data;
    };

    // Parses a whole safetensors file held in buffer.
    static Result<SafetensorsFile, SafetensorsError> parse(std::span<const std::uint8_t> buffer);

    // Every tensor, once each, in ascending bytewise name order
    // ("__metadata__" is none).
    const std::vector<Tensor>& tensors() const noexcept { return tensors_; }
    // The tensor of that name, or TensorNotFound.
    Result<TensorView, SafetensorsError> tensor(std::string_view name) const;
    // The tensor of that name, or nullptr.
    const Tensor* find(std::string_view name) const noexcept;
    // The "__metadata__" map of the header, as given.
    const std::vector<std::pair<std::string, std::string>>& metadata() const noexcept {
        return metadata_;
    }

private:
    std::vector<Tensor> tensors_;
    std::vector<std::pair<std::string, std::string>> metadata_;
};

}  // namespace quorvane
