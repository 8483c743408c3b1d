#pragma once
// Reading model outputs into plain arrays.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quillon/error.hpp"
#include "quillon/execution.hpp"

namespace quillon::tensor_utils {

// A three-dimensional 32-bit float array, row-major.
struct Array3f {
    std::array<std::size_t, 3> shape{0, 0, 0};
    std::vector<float> data;

    Array3f() = default;
    Array3f(std::size_t a, std::size_t b, std::size_t c) : shape{a, b, c}, data(a * b * c, 0.0f) {}
    float at(std::size_t i, std::size_t j, std::size_t k) const { return data[(i * shape[1] + j) * shape[2] + k]; }
};

// Writes a shape as "[1, 1024]".
std::string format_shape(const std::vector<std::int64_t>& shape);

// A copy of a 32-bit float tensor of exactly three dimensions. Error::Model:
// "Failed to extract {context}: {}", "Expected 3D tensor for {context}, got shape: [..]" or
// "Failed to reshape {context}: {}".
voxtera::expected<Array3f, Error> extract_3d_f32(const execution::Value& value, const std::string& context);

// The first element of a 64-bit integer tensor. Error::Model: "Failed to extract {context}: {}"
// or "Empty tensor for {context}".
voxtera::expected<std::int64_t, Error> extract_scalar_i64(const execution::Value& value, const std::string& context);

// A copy of a 32-bit float tensor's data, flat, with its shape; Error::OnnxRuntime with the
// reason when the value is not a float tensor.
struct FlatTensor {
    std::vector<std::int64_t> shape;
    std::vector<float> data;
};
voxtera::expected<FlatTensor, Error> read_f32(const execution::Value& value);

}  // namespace quillon::tensor_utils
