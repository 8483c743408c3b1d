#pragma once
// Graph rewrites applied when an optimised copy of a model is made (see optimized_model.hpp).
//
// ONNX Runtime runs an int8-weight `ConvInteger` through a slow general path, while the same
// integer product written as `MatMulInteger` (uint8 activations times int8 weights) takes its
// fastest matrix kernels, several times faster on x86-64. A pointwise convolution (kernel 1,
// stride 1, no padding, one group) is exactly such a product, so in the copy each one becomes
//
//     Transpose(x: [N, C, d...] -> [N, d..., C])
//     MatMulInteger(that, W' [C, M], x_zero_point, w_zero_point) -> [N, d..., M]
//     Transpose(-> [N, M, d...])
//
// over the same int8 data (W' is the weight [M, C, 1...] transposed). Integer sums do not depend
// on their order, so the results are bit-identical and only the kernels change. The original
// model file is never modified: the rewritten model is written to a scratch file that the copy
// is made from. Everything not rewritten is copied byte for byte.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "quillon/error.hpp"

namespace quillon::graph_rewrite {

// The version of the rewrite, recorded in every copy made with it: a copy made by another
// version (or none) is made again.
inline constexpr int kVersion = 1;

struct Outcome {
    std::size_t convolutions = 0;  // ConvInteger nodes in the model
    std::size_t as_matmul = 0;     // of which now MatMulInteger
    std::size_t as_float = 0;      // of which now exact float convolutions
    std::size_t rewritten = 0;     // the two together
};

// Rewrites the serialized model `model` into `out`. Error::Model when the bytes are not a model
// this rewrite can read (then nothing should be used from `out`).
voxtera::expected<Outcome, Error> rewrite_bytes(std::string_view model, std::string& out);

// The same from the file `model` to the new file `out` (created, never replaced; removed again on
// failure). Error::Io when a file cannot be read or written.
voxtera::expected<Outcome, Error> rewrite_file(const std::filesystem::path& model, const std::filesystem::path& out);

// Makes a copy through `save` (given the model file to make it from): from the rewritten model
// when the rewrite changes anything, which is written to `scratch` for the time of the call and
// removed after it; from `model` itself when it changes nothing. When the rewrite fails or the
// rewritten model is refused by `save`, the copy is made from `model` and one line on stderr
// says why.
voxtera::expected<void, Error> save_rewritten(
    const std::filesystem::path& model, const std::filesystem::path& scratch,
    const std::function<voxtera::expected<void, Error>(const std::filesystem::path& source)>& save);

}  // namespace quillon::graph_rewrite
