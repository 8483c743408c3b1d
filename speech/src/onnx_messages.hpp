#pragma once
// The parts of ONNX's messages that the graph rewrite reads and writes: models, graphs, nodes,
// attributes and tensors, read as spans of the original bytes (see onnx_wire.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "onnx_wire.hpp"

namespace quillon::onnx_messages {

using onnx_wire::Field;

// Field numbers of the ONNX messages read here.
namespace model_field {
constexpr std::uint32_t kGraph = 7;
}
namespace graph_field {
constexpr std::uint32_t kNode = 1;
constexpr std::uint32_t kInitializer = 5;
constexpr std::uint32_t kInput = 11;
constexpr std::uint32_t kOutput = 12;
constexpr std::uint32_t kValueInfo = 13;
}  // namespace graph_field
namespace node_field {
constexpr std::uint32_t kInput = 1;
constexpr std::uint32_t kOutput = 2;
constexpr std::uint32_t kName = 3;
constexpr std::uint32_t kOpType = 4;
constexpr std::uint32_t kAttribute = 5;
constexpr std::uint32_t kDomain = 7;
}  // namespace node_field
namespace attribute_field {
constexpr std::uint32_t kName = 1;
constexpr std::uint32_t kInt = 3;
constexpr std::uint32_t kString = 4;
constexpr std::uint32_t kGraph = 6;
constexpr std::uint32_t kInts = 8;
constexpr std::uint32_t kGraphs = 11;
constexpr std::uint32_t kType = 20;
constexpr std::uint64_t kTypeInt = 2;
constexpr std::uint64_t kTypeInts = 7;
}  // namespace attribute_field
namespace tensor_field {
constexpr std::uint32_t kDims = 1;
constexpr std::uint32_t kDataType = 2;
constexpr std::uint32_t kSegment = 3;
constexpr std::uint32_t kInt32Data = 5;
constexpr std::uint32_t kName = 8;
constexpr std::uint32_t kRawData = 9;
constexpr std::uint32_t kExternalData = 13;
constexpr std::uint32_t kDataLocation = 14;
}  // namespace tensor_field
constexpr std::uint32_t kValueInfoName = 1;
constexpr std::uint64_t kFloat = 1;
constexpr std::uint64_t kUint8 = 2;
constexpr std::uint64_t kInt8 = 3;
constexpr std::uint64_t kInt32 = 6;

struct Attribute {
    std::string_view name;
    std::optional<std::int64_t> i;
    std::vector<std::int64_t> ints;
    std::string_view s;
};

struct Node {
    std::string_view whole;
    std::vector<std::string_view> inputs;
    std::vector<std::string_view> outputs;
    std::string_view name;
    std::string_view op_type;
    std::string_view domain;
    std::vector<Attribute> attributes;
    std::vector<std::string_view> attribute_fields;  // as written, tag included
    bool has_subgraph = false;
};

struct Tensor {
    std::string_view whole;
    std::string_view name;
    std::uint64_t data_type = 0;
    std::vector<std::int64_t> dims;
    std::optional<std::string_view> raw;
    std::vector<Field> int32_data;
    bool outside = false;  // external data or segments: not read here
};

std::optional<Node> parse_node(const Field& field);
std::optional<Tensor> parse_tensor(const Field& field);
// The name of a ValueInfoProto.
std::optional<std::string_view> value_info_name(std::string_view bytes);
// The element values of an 8-bit tensor (raw bytes, or one int32 per element), or nothing.
std::optional<std::string> tensor_bytes(const Tensor& t, std::size_t count);

// Whole fields (tag included), ready to be placed in their parent message.
std::string ints_attribute(std::string_view name, const std::vector<std::int64_t>& values);
std::string int_attribute(std::string_view name, std::int64_t value);
std::string node_message(std::string_view op_type, std::string_view name, const std::vector<std::string_view>& inputs,
                         std::string_view output, const std::vector<std::string_view>& attribute_fields);
std::string initializer_message(std::string_view name, std::uint64_t data_type, const std::vector<std::int64_t>& dims,
                                std::string_view data);

}  // namespace quillon::onnx_messages
