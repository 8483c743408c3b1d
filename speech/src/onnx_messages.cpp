/*
 * Turns ONNX graph bytes into light structs and builds replacement pieces as new bytes. The
 * parsers walk a message with Reader and keep views into the caller's buffer, so that buffer must
 * outlive each Node or Tensor. The builders go the other way: an inner Writer makes the message,
 * an outer one adds its parent's tag and length, and the result is an owned string. Attribute
 * fields, parsed or built, can be handed to node_message.
 */
#include "onnx_messages.hpp"

namespace quillon::onnx_messages {

using onnx_wire::Reader;
using onnx_wire::WireType;
using onnx_wire::Writer;

namespace {

// Sets `subgraph` when a nested graph is found and never clears it, so one flag can gather the
// answer over all attributes of a node.
std::optional<Attribute> parse_attribute(std::string_view bytes, bool& subgraph) {
    Attribute a;
    Reader r(bytes);
    while (auto f = r.next()) {
        switch (f->number) {
            case attribute_field::kName: a.name = f->payload; break;
            case attribute_field::kInt: a.i = static_cast<std::int64_t>(f->value); break;
            case attribute_field::kString: a.s = f->payload; break;
            case attribute_field::kInts:
                if (!Reader::append_varints(*f, a.ints)) return std::nullopt;
                break;
            case attribute_field::kGraph:
            case attribute_field::kGraphs: subgraph = true; break;
            default: break;
        }
    }
    // next() gives nothing both at the end and on malformed bytes; only failed() tells the two
    // apart.
    if (r.failed()) return std::nullopt;
    return a;
}

}  // namespace

std::optional<Node> parse_node(const Field& field) {
    Node n;
    n.whole = field.whole;
    Reader r(field.payload);
    while (auto f = r.next()) {
        // Every field read below is length-delimited; another wire type would carry no payload.
        if (f->type != WireType::Bytes) continue;
        switch (f->number) {
            case node_field::kInput: n.inputs.push_back(f->payload); break;
            case node_field::kOutput: n.outputs.push_back(f->payload); break;
            case node_field::kName: n.name = f->payload; break;
            case node_field::kOpType: n.op_type = f->payload; break;
            case node_field::kDomain: n.domain = f->payload; break;
            case node_field::kAttribute: {
                auto a = parse_attribute(f->payload, n.has_subgraph);
                if (!a) return std::nullopt;
                n.attributes.push_back(std::move(*a));
                // The untouched bytes are kept beside the parsed form, so an attribute can be
                // copied into a new node without being encoded again.
                n.attribute_fields.push_back(f->whole);
                break;
            }
            default: break;
        }
    }
    if (r.failed()) return std::nullopt;
    return n;
}

std::optional<Tensor> parse_tensor(const Field& field) {
    Tensor t;
    t.whole = field.whole;
    Reader r(field.payload);
    while (auto f = r.next()) {
        switch (f->number) {
            case tensor_field::kDims:
                // Appends, because dims may come as one packed run or as one field per dimension.
                if (!Reader::append_varints(*f, t.dims)) return std::nullopt;
                break;
            case tensor_field::kDataType: t.data_type = f->value; break;
            case tensor_field::kName: t.name = f->payload; break;
            case tensor_field::kRawData: t.raw = f->payload; break;
            // Kept undecoded; tensor_bytes unpacks these only when the values are wanted.
            case tensor_field::kInt32Data: t.int32_data.push_back(*f); break;
            case tensor_field::kSegment:
            case tensor_field::kExternalData: t.outside = true; break;
            // The `||` keeps an earlier true when a later location field holds 0.
            case tensor_field::kDataLocation: t.outside = t.outside || f->value != 0; break;
            default: break;
        }
    }
    if (r.failed()) return std::nullopt;
    return t;
}

// A message without a name gives an empty view; nothing is returned only for malformed bytes.
std::optional<std::string_view> value_info_name(std::string_view bytes) {
    Reader r(bytes);
    std::string_view name;
    while (auto f = r.next()) {
        if (f->number == kValueInfoName && f->type == WireType::Bytes) name = f->payload;
    }
    if (r.failed()) return std::nullopt;
    return name;
}

// The element values of an 8-bit tensor (raw bytes, or one int32 per element), or nothing.
std::optional<std::string> tensor_bytes(const Tensor& t, std::size_t count) {
    if (t.outside) return std::nullopt;
    if (t.raw) {
        // `count` is the caller's element count, and one byte per element is required.
        if (t.raw->size() != count) return std::nullopt;
        return std::string(*t.raw);
    }
    std::vector<std::int64_t> values;
    for (const Field& f : t.int32_data) {
        if (!Reader::append_varints(f, values)) return std::nullopt;
    }
    if (values.size() != count) return std::nullopt;
    std::string out(count, '\0');
    // Keeping the low 8 bits serves signed and unsigned types alike: -1 becomes 0xff and 200
    // becomes 0xc8.
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>(static_cast<std::uint8_t>(values[i] & 0xff));
    return out;
}

// One attribute field of a node.
std::string ints_attribute(std::string_view name, const std::vector<std::int64_t>& values) {
    Writer a;
    a.bytes_field(attribute_field::kName, name);
    a.packed_field(attribute_field::kInts, values);
    a.varint_field(attribute_field::kType, attribute_field::kTypeInts);
    Writer field;
    field.bytes_field(node_field::kAttribute, a.bytes());
    return field.take();
}

// For "axis" and 1 the inner message takes 6 + 2 + 3 = 11 bytes, and the tag and length before it
// make 13.
std::string int_attribute(std::string_view name, std::int64_t value) {
    Writer a;
    a.bytes_field(attribute_field::kName, name);
    a.varint_field(attribute_field::kInt, static_cast<std::uint64_t>(value));
    a.varint_field(attribute_field::kType, attribute_field::kTypeInt);
    Writer field;
    field.bytes_field(node_field::kAttribute, a.bytes());
    return field.take();
}

std::string node_message(std::string_view op_type, std::string_view name, const std::vector<std::string_view>& inputs,
                         std::string_view output, const std::vector<std::string_view>& attribute_fields) {
    Writer w;
    // An empty name is still written, as a zero-length field, so later inputs keep their
    // positions.
    for (std::string_view in : inputs) w.bytes_field(node_field::kInput, in);
    w.bytes_field(node_field::kOutput, output);
    w.bytes_field(node_field::kName, name);
    w.bytes_field(node_field::kOpType, op_type);
    // Added verbatim, so each entry must already hold its tag and length, as ints_attribute and
    // int_attribute return them.
    for (std::string_view a : attribute_fields) w.raw(a);
    Writer field;
    field.bytes_field(graph_field::kNode, w.bytes());
    return field.take();
}

// `data` is stored as given, so its length must already match `dims` and `data_type`.
std::string initializer_message(std::string_view name, std::uint64_t data_type, const std::vector<std::int64_t>& dims,
                                std::string_view data) {
    Writer t;
    t.packed_field(tensor_field::kDims, dims);
    t.varint_field(tensor_field::kDataType, data_type);
    t.bytes_field(tensor_field::kName, name);
    t.bytes_field(tensor_field::kRawData, data);
    Writer field;
    field.bytes_field(graph_field::kInitializer, t.bytes());
    return field.take();
}

}  // namespace quillon::onnx_messages
