/*
 * Copies values out of ONNX Runtime tensors into plain arrays and numbers, checking type and shape
 * on the way. Each reader goes through `typed_info`, so raw tensor memory is copied only once its
 * element type is known to match. The extract functions add the caller's `context` to their
 * errors, so that a message names the tensor concerned.
 */
#include "quillon/tensor_utils.hpp"

#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quillon::tensor_utils {

// {1, 80, 200} becomes "[1, 80, 200]", and an empty shape "[]".
std::string format_shape(const std::vector<std::int64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

namespace {

// Nothing is converted: a tensor of another element type is an error that names both types.
voxtera::expected<execution::Value::TensorInfo, Error> typed_info(const execution::Value& value, std::int32_t want) {
    auto info = value.tensor_info();
    if (!info) return voxtera::unexpected(info.error());
    if (info->element_type != want) {
        return voxtera::unexpected(Error::OnnxRuntime(fmt::format("the tensor holds {} values, not {}",
                                                                  execution::element_type_name(info->element_type),
                                                                  execution::element_type_name(want))));
    }
    return info;
}

}  // namespace

voxtera::expected<FlatTensor, Error> read_f32(const execution::Value& value) {
    auto info = typed_info(value, static_cast<std::int32_t>(execution::ElementType::Float));
    if (!info) return voxtera::unexpected(info.error());
    FlatTensor out;
    out.shape = info->shape;
    out.data.resize(info->element_count);
    // An empty tensor is valid and gives empty data. memcpy is skipped for it because its pointers
    // may be null then, which memcpy does not allow even for zero bytes.
    if (info->element_count > 0) {
        std::memcpy(out.data.data(), info->data, info->element_count * sizeof(float));
    }
    return out;
}

voxtera::expected<Array3f, Error> extract_3d_f32(const execution::Value& value, const std::string& context) {
    auto flat = read_f32(value);
    if (!flat)
        return voxtera::unexpected(
            Error::Model(fmt::format("Failed to extract {}: {}", context, flat.error().message())));
    const auto& shape = flat->shape;
    if (shape.size() != 3) {
        return voxtera::unexpected(
            Error::Model(fmt::format("Expected 3D tensor for {}, got shape: {}", context, format_shape(shape))));
    }
    Array3f out;
    out.shape = {static_cast<std::size_t>(shape[0]), static_cast<std::size_t>(shape[1]),
                 static_cast<std::size_t>(shape[2])};
    // A shape of {2, 3, 4} needs exactly 24 values. With this checked, code that indexes by shape
    // stays inside the data, which keeps its flat order.
    if (out.shape[0] * out.shape[1] * out.shape[2] != flat->data.size()) {
        return voxtera::unexpected(Error::Model(fmt::format("Failed to reshape {}: {} values do not fill shape {}",
                                                            context, flat->data.size(), format_shape(shape))));
    }
    out.data = std::move(flat->data);
    return out;
}

// Looks at the element count, not the shape, so {} and {1} both work; of several values the first
// is returned.
voxtera::expected<std::int64_t, Error> extract_scalar_i64(const execution::Value& value, const std::string& context) {
    auto info = typed_info(value, static_cast<std::int32_t>(execution::ElementType::Int64));
    if (!info)
        return voxtera::unexpected(
            Error::Model(fmt::format("Failed to extract {}: {}", context, info.error().message())));
    if (info->element_count == 0) return voxtera::unexpected(Error::Model(fmt::format("Empty tensor for {}", context)));
    std::int64_t v;
    // Copied bytewise, so the tensor's memory need not be aligned for a 64-bit integer.
    std::memcpy(&v, info->data, sizeof v);
    return v;
}

}  // namespace quillon::tensor_utils
