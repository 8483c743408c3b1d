#pragma once
// The machine's int8 matrix-multiply floor for the full-size encoder's work: a plain chain of
// MatMulInteger nodes (uint8 activations of T' rows times int8 weights, ONNX Runtime's fastest
// integer kernels) holding as many weight bytes as the encoder, timed under the same session
// settings, then scaled to the encoder's multiply-accumulates at that length.
//
//   x0 = DynamicQuantizeLinear(input [T', 1024])
//   y_i = MatMulInteger(x_i, W_i [1024, 1024] int8, x0's zero point, 0); x_(i+1) = Cast(y_i, uint8)

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace voxtera::bench::floor {

inline constexpr std::int64_t kWidth = 1024;
// About the encoder's 608 MB of int8 weights.
inline constexpr int kLayers = 580;

// Multiply-accumulates of the full-size synthetic encoder (../shared/perf/gen_big_model.py) for
// T feature frames, and its T'.
struct EncoderWork {
    double macs = 0;
    std::int64_t frames = 0;
};
inline EncoderWork encoder_work(std::int64_t t) {
    constexpr double d = 1024, ff = 4096, k = 9, sub = 256, layers = 24;
    const std::int64_t t1 = (t + 1) / 2, t2 = (t1 + 1) / 2, tp = (t2 + 1) / 2;
    const double T1 = static_cast<double>(t1), T2 = static_cast<double>(t2), TP = static_cast<double>(tp);
    double macs = sub * 9 * T1 * 64 + sub * 9 * T2 * 32 + sub * sub * T2 * 32 + sub * 9 * TP * 16 +
                  sub * sub * TP * 16 + TP * sub * 16 * d;
    double layer = TP * (2 * 2 * d * ff + 4 * d * d + 2 * d * d + d * k + d * d);
    layer += (2 * TP - 1) * d * d;
    layer += 2 * TP * TP * d + TP * (2 * TP - 1) * d;
    macs += layers * layer;
    return {macs, tp};
}

inline double chain_macs(std::int64_t rows) {
    return static_cast<double>(kLayers) * static_cast<double>(rows) * kWidth * kWidth;
}

namespace wire {
inline void varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}
inline void field_varint(std::string& out, std::uint32_t number, std::uint64_t v) {
    varint(out, (static_cast<std::uint64_t>(number) << 3) | 0);
    varint(out, v);
}
inline void field_bytes(std::string& out, std::uint32_t number, std::string_view bytes) {
    varint(out, (static_cast<std::uint64_t>(number) << 3) | 2);
    varint(out, bytes.size());
    out.append(bytes);
}
}  // namespace wire

inline std::string node(std::string_view op, const std::vector<std::string>& inputs, std::string_view output,
                        std::string_view attribute = {}) {
    std::string n;
    for (const std::string& in : inputs) wire::field_bytes(n, 1, in);
    wire::field_bytes(n, 2, output);
    wire::field_bytes(n, 4, op);
    if (!attribute.empty()) wire::field_bytes(n, 5, attribute);
    return n;
}

inline std::string tensor(std::string_view name, std::uint64_t type, const std::vector<std::int64_t>& dims,
                          std::string_view raw) {
    std::string t;
    for (std::int64_t d : dims) wire::field_varint(t, 1, static_cast<std::uint64_t>(d));
    wire::field_varint(t, 2, type);
    wire::field_bytes(t, 8, name);
    wire::field_bytes(t, 9, raw);
    return t;
}

// A value of element type `type`; rank 2 ["T", 1024] when `shaped`.
inline std::string value_info(std::string_view name, std::uint64_t type, bool shaped) {
    std::string tensor_type;
    wire::field_varint(tensor_type, 1, type);
    if (shaped) {
        std::string shape, dim_t, dim_w;
        wire::field_bytes(dim_t, 2, "T");
        wire::field_varint(dim_w, 1, kWidth);
        wire::field_bytes(shape, 1, dim_t);
        wire::field_bytes(shape, 1, dim_w);
        wire::field_bytes(tensor_type, 2, shape);
    }
    std::string type_proto, info;
    wire::field_bytes(type_proto, 1, tensor_type);
    wire::field_bytes(info, 1, name);
    wire::field_bytes(info, 2, type_proto);
    return info;
}

// Writes the chain model to `path` (about 600 MB).
inline void write_model(const std::filesystem::path& path) {
    constexpr std::uint64_t kFloat = 1, kUint8 = 2, kInt8 = 3;
    std::string graph;
    {  // DynamicQuantizeLinear, with its three outputs
        std::string n;
        wire::field_bytes(n, 1, "input");
        for (const char* out : {"x0", "scale", "zero"}) wire::field_bytes(n, 2, out);
        wire::field_bytes(n, 4, "DynamicQuantizeLinear");
        wire::field_bytes(graph, 1, n);
    }
    std::string cast_to_uint8;
    wire::field_bytes(cast_to_uint8, 1, "to");
    wire::field_varint(cast_to_uint8, 3, kUint8);
    wire::field_varint(cast_to_uint8, 20, 2);
    for (int i = 0; i < kLayers; ++i) {
        const std::string x = "x" + std::to_string(i), y = "y" + std::to_string(i);
        wire::field_bytes(graph, 1, node("MatMulInteger", {x, "w" + std::to_string(i), "zero", "w_zero"}, y));
        if (i + 1 < kLayers) wire::field_bytes(graph, 1, node("Cast", {y}, "x" + std::to_string(i + 1), cast_to_uint8));
    }
    wire::field_bytes(graph, 2, "int8_matmul_floor");
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    std::string weights(static_cast<std::size_t>(kWidth * kWidth), '\0');
    for (int i = 0; i < kLayers; ++i) {
        for (char& b : weights) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            b = static_cast<char>(state);
        }
        wire::field_bytes(graph, 5, tensor("w" + std::to_string(i), kInt8, {kWidth, kWidth}, weights));
    }
    wire::field_bytes(graph, 5, tensor("w_zero", kInt8, {}, std::string(1, '\0')));
    wire::field_bytes(graph, 11, value_info("input", kFloat, true));
    wire::field_bytes(graph, 12, value_info("y" + std::to_string(kLayers - 1), 6, false));
    std::string opset, model;
    wire::field_varint(opset, 2, 17);
    wire::field_varint(model, 1, 8);
    wire::field_bytes(model, 8, opset);
    wire::field_bytes(model, 7, graph);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(model.data(), static_cast<std::streamsize>(model.size()));
}

}  // namespace voxtera::bench::floor
