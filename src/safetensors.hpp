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
        // Where data starts in the file.
        std::uint64_t offset = 0;
    };

    // Parses a whole safetensors file held in buffer.
    static Result<SafetensorsFile, SafetensorsError> parse(std::span<const std::uint8_t> buffer);

    // How many bytes from the start of a file of file_size bytes parse_header
    // needs, given the first min(file_size, 8) of them: the length prefix,
    // and the header it announces when that lies within the file and the
    // length limit.
    static std::uint64_t header_extent(std::span<const std::uint8_t> first, std::uint64_t file_size);
    // parse with only the first header_extent bytes of the file at hand:
    // the same checks, errors and tensors, each with its offset and no data.
    static Result<SafetensorsFile, SafetensorsError> parse_header(std::span<const std::uint8_t> head,
                                                                  std::uint64_t file_size);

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
    static Result<SafetensorsFile, SafetensorsError> parse_prefix(std::span<const std::uint8_t> head,
                                                                  std::uint64_t file_size, bool with_data);

    std::vector<Tensor> tensors_;
    std::vector<std::pair<std::string, std::string>> metadata_;
};

}  // namespace quorvane
