/*
 * Replaces integer convolutions in an ONNX model with operators that give the same numbers: matrix
 * products for pointwise ones, float convolutions where float is exact. The model is read as raw
 * protobuf fields, and untouched fields are later written back byte for byte. Rewriter works in
 * two steps: plan() indexes the graph and decides, then pieces() lists the spans of the new model.
 * Those spans point into the input bytes and into the Rewriter, so both must live until the spans
 * are copied or written. save_rewritten drives this through a scratch file and falls back to the
 * unchanged model.
 */
#include "quillon/graph_rewrite.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "onnx_messages.hpp"
#include "onnx_wire.hpp"

namespace quillon::graph_rewrite {

namespace fs = std::filesystem;
using onnx_wire::Field;
using onnx_wire::Reader;
using onnx_wire::WireType;
using onnx_wire::Writer;
using namespace onnx_messages;  // the messages this module edits

namespace {

// An integer convolution the rewrite can read: its weight, their values, and its weight zero
// point.
struct Convolution {
    // Points into the Rewriter's initializer map, whose entries do not move, so it holds as long
    // as the Rewriter does.
    const Tensor* weight = nullptr;
    // One byte for each weight, in the tensor's own order; element() decides whether it is signed.
    std::string data;
    // Stays 0 when the node names no weight zero point.
    std::int32_t weight_zero = 0;
    bool pointwise = false;  // kernel 1, stride 1, no padding, one group
};

class Rewriter {
public:
    // Keeps only a view, so the model bytes must outlive the Rewriter and its pieces.
    explicit Rewriter(std::string_view model) : model_(model) {}

    // Reads the model and plans the rewrite; the pieces of the new model are then `pieces()`.
    voxtera::expected<Outcome, Error> plan() {
        Reader top(model_);
        std::optional<Field> graph;
        while (auto f = top.next()) {
            if (f->number == model_field::kGraph) {
                // pieces() puts the planned graph wherever it meets a graph field, so a second one
                // would come out as a copy of the first.
                if (graph || f->type != WireType::Bytes) return refuse("the model holds more than one graph");
                graph = *f;
            }
            top_fields_.push_back(*f);
        }
        // The loop also ends on damaged input, so reaching its end does not prove that the model
        // was read to the last byte.
        if (top.failed()) return refuse("the model file is not a valid ONNX model");
        if (!graph) return refuse("the model holds no graph");
        if (auto r = read_graph(graph->payload); !r) return voxtera::unexpected(r.error());
        // Nothing is written at this point. The decisions go into replaced_, new_initializers_ and
        // dropped_, which pieces() then applies.
        plan_rewrites();
        return outcome_;
    }

    // The new model as a list of byte spans, in order.
    std::vector<std::string_view> pieces() {
        std::vector<std::string_view> graph;
        std::size_t node = 0;
        for (const Field& f : graph_fields_) {
            if (f.number == graph_field::kNode && f.type == WireType::Bytes) {
                // The counter has to advance for every node field, changed or not, to stay in step
                // with the indexes read_graph gave out.
                auto it = replaced_.find(node++);
                if (it != replaced_.end()) {
                    // The new nodes take the old one's place, which keeps the graph sorted so that
                    // values are produced before they are read.
                    for (const std::string& s : it->second) graph.push_back(s);
                    continue;
                }
            }
            // Matched by the address of the field's first byte in the model, so no name has to be
            // parsed again.
            if (f.number == graph_field::kInitializer && dropped_.count(f.whole.data())) continue;
            graph.push_back(f.whole);
        }
        // Protobuf lets the entries of different fields come in any order, so new initializers can
        // follow everything else.
        for (const std::string& s : new_initializers_) graph.push_back(s);
        // The graph is a length-prefixed message, so its full size must be known before its
        // header: pieces of 10, 20 and 5 bytes need a header that says 35.
        std::size_t graph_bytes = 0;
        for (std::string_view p : graph) graph_bytes += p.size();

        std::vector<std::string_view> out;
        for (const Field& f : top_fields_) {
            if (f.number != model_field::kGraph) {
                out.push_back(f.whole);
                continue;
            }
            Writer header;
            header.bytes_header(model_field::kGraph, graph_bytes);
            // A deque leaves its strings where they are when it grows. In a vector, a short header
            // stored inside the string object would move and leave this span dangling.
            out.push_back(owned_.emplace_back(header.take()));
            out.insert(out.end(), graph.begin(), graph.end());
        }
        return out;
    }

private:
    // A refusal ends the plan for the whole model. A single convolution that does not fit is left
    // as it is instead.
    static voxtera::unexpected<Error> refuse(std::string why) {
        return voxtera::unexpected(Error::Model(std::move(why)));
    }

    // Indexes nodes, initializers and names in one pass over the graph, keeping each field for
    // pieces(). An entry that cannot be read ends the plan, since a skipped node would shift the
    // indexes of those after it.
    voxtera::expected<void, Error> read_graph(std::string_view bytes) {
        Reader r(bytes);
        while (auto f = r.next()) {
            graph_fields_.push_back(*f);
            if (f->type != WireType::Bytes) continue;
            switch (f->number) {
                case graph_field::kNode: {
                    auto n = parse_node(*f);
                    if (!n) return refuse("a node of the graph cannot be read");
                    for (std::string_view in : n->inputs) {
                        names_.insert(in);
                        // Counts occurrences, not nodes: a node that names the same input twice
                        // adds two.
                        ++uses_[in];
                        // The size before the push below is the index this node is about to get.
                        consumers_[in].push_back(nodes_.size());
                    }
                    for (std::string_view out : n->outputs) names_.insert(out);
                    subgraphs_ = subgraphs_ || n->has_subgraph;
                    nodes_.push_back(std::move(*n));
                    break;
                }
                case graph_field::kInitializer: {
                    auto t = parse_tensor(*f);
                    if (!t) return refuse("an initializer of the graph cannot be read");
                    names_.insert(t->name);
                    initializers_.emplace(t->name, std::move(*t));
                    break;
                }
                case graph_field::kInput:
                case graph_field::kOutput:
                case graph_field::kValueInfo: {
                    auto name = value_info_name(f->payload);
                    if (!name) return refuse("a value of the graph cannot be read");
                    names_.insert(*name);
                    // Inputs and outputs are visible to the caller of the model, so later steps
                    // must neither drop them nor treat them as private to the graph.
                    if (f->number != graph_field::kValueInfo) interface_.insert(*name);
                    break;
                }
                default: break;
            }
        }
        if (r.failed()) return refuse("the graph cannot be read");
        return {};
    }

    // A name no value of the graph has yet.
    std::string fresh_name(std::string_view base, std::string_view suffix) {
        std::string name = fmt::format("{}/{}", base, suffix);
        // For a nameless node with output "c", the new value is called "c/channels_last" and the
        // Transpose that makes it "c/channels_last_1".
        for (int i = 1; names_.count(name) || taken_.count(name); ++i) name = fmt::format("{}/{}_{}", base, suffix, i);
        // Held apart from names_, which stores only views into the model, while these new strings
        // need an owner.
        taken_.insert(name);
        return name;
    }

    // An integer convolution with constant 8-bit weights and one weight zero point for the
    // whole tensor, or nothing.
    std::optional<Convolution> integer_convolution(const Node& n) const {
        // An empty domain and "ai.onnx" both mean the standard operator set; an operator of the
        // same name from another domain is left alone.
        if (n.op_type != "ConvInteger" || !(n.domain.empty() || n.domain == "ai.onnx")) return std::nullopt;
        // The inputs are the data, the weight and two optional zero points, in that order.
        if (n.inputs.size() < 2 || n.inputs.size() > 4 || n.outputs.size() != 1 || n.inputs[0].empty()) {
            return std::nullopt;
        }
        auto w = initializers_.find(n.inputs[1]);
        // A weight that is also a graph input can be replaced when the model is run.
        if (w == initializers_.end() || interface_.count(n.inputs[1])) return std::nullopt;
        const Tensor& t = w->second;
        if ((t.data_type != kInt8 && t.data_type != kUint8) || t.outside || t.dims.size() < 3) return std::nullopt;
        std::size_t count = 1;
        for (std::int64_t d : t.dims) {
            if (d <= 0 || d > (std::int64_t{1} << 31)) return std::nullopt;
            count *= static_cast<std::size_t>(d);
        }
        Convolution c;
        c.weight = &t;
        auto data = tensor_bytes(t, count);
        if (!data) return std::nullopt;
        c.data = std::move(*data);
        // An optional input can be missing from the list or present with an empty name, and both
        // mean a zero point of 0.
        if (n.inputs.size() == 4 && !n.inputs[3].empty()) {
            auto z = initializers_.find(n.inputs[3]);
            // The zero point has to be constant as well, and of the weight's type, because
            // element() decodes it by that type.
            if (z == initializers_.end() || interface_.count(n.inputs[3]) || z->second.data_type != t.data_type) {
                return std::nullopt;
            }
            auto zero = tensor_bytes(z->second, 1);
            if (!zero) return std::nullopt;
            c.weight_zero = element(t, (*zero)[0]);
        }
        const std::size_t spatial = t.dims.size() - 2;
        // Starts as true and can only be cleared. An attribute that is absent has its ONNX default
        // of stride 1, no padding or one group, all of which fit.
        c.pointwise = true;
        for (std::size_t i = 2; i < t.dims.size(); ++i) c.pointwise = c.pointwise && t.dims[i] == 1;
        for (const Attribute& a : n.attributes) {
            if (a.name == "kernel_shape" || a.name == "strides" || a.name == "dilations") {
                if (a.ints.size() != spatial) return std::nullopt;
                // Dilations do not matter with a kernel of 1.
                if (a.name != "dilations") {
                    for (std::int64_t v : a.ints) c.pointwise = c.pointwise && v == 1;
                }
            } else if (a.name == "pads") {
                // ONNX lists one padding for the start and one for the end of each spatial axis.
                if (a.ints.size() != 2 * spatial) return std::nullopt;
                for (std::int64_t v : a.ints) c.pointwise = c.pointwise && v == 0;
            } else if (a.name == "group") {
                if (!a.i || *a.i < 1) return std::nullopt;
                c.pointwise = c.pointwise && *a.i == 1;
            } else if (a.name == "auto_pad") {
                // With a kernel and stride of 1 every padding mode adds nothing.
                if (a.s != "NOTSET" && a.s != "VALID" && a.s != "SAME_UPPER" && a.s != "SAME_LOWER")
                    return std::nullopt;
            } else {
                // An unknown attribute might change the result, so such a convolution is not
                // touched.
                return std::nullopt;
            }
        }
        return c;
    }

    // The byte 0xFF is -1 in an int8 tensor and 255 in a uint8 one.
    static std::int32_t element(const Tensor& t, char byte) {
        return t.data_type == kInt8 ? static_cast<std::int32_t>(static_cast<std::int8_t>(byte))
                                    : static_cast<std::int32_t>(static_cast<std::uint8_t>(byte));
    }

    // Whether a float convolution computes this one exactly: every product and every partial
    // sum is an integer below 2^24 in magnitude, which float arithmetic represents exactly in
    // any order. Activations minus their zero point lie within 255 of 0.
    static bool exact_in_float(const Convolution& c) {
        std::int64_t largest = 0;
        for (char b : c.data)
            largest = std::max<std::int64_t>(largest, std::abs(element(*c.weight, b) - c.weight_zero));
        std::int64_t terms = 1;
        // One output value sums inputs per group times kernel size terms. With a largest
        // difference of 255, 258 terms give 258 * 255 * 255 = 16776450, just below 2^24 =
        // 16777216; 259 terms give 16841475 and are turned down.
        for (std::size_t i = 1; i < c.weight->dims.size(); ++i) terms *= c.weight->dims[i];
        return terms * 255 * largest < (std::int64_t{1} << 24);
    }

    // With a kernel of 1, each position's channel vector is multiplied by the weight matrix. The
    // node therefore becomes a Transpose that moves channels last, a MatMulInteger, and a
    // Transpose back. The final node writes the old output name, so the nodes that read it need no
    // change.
    void as_matmul(std::size_t i, const Convolution& c) {
        const Node& n = nodes_[i];
        const Tensor& w = *c.weight;
        const auto m = static_cast<std::size_t>(w.dims[0]);
        const auto ch = static_cast<std::size_t>(w.dims[1]);
        auto& weight_name = transposed_[w.name];
        // An empty name means this weight has not been transposed yet. Later convolutions with the
        // same weight reuse the new initializer; the zero points remain inputs of each node.
        if (weight_name.empty()) {
            std::string t(m * ch, '\0');
            for (std::size_t row = 0; row < m; ++row) {
                // With M = 2 and C = 3, row 1 column 0 moves from index 3 to index 1. The kernel
                // dimensions are all 1 and do not affect the index.
                for (std::size_t col = 0; col < ch; ++col) t[col * m + row] = c.data[row * ch + col];
            }
            weight_name = fresh_name(w.name, "as_matmul");
            new_initializers_.push_back(initializer_message(
                weight_name, w.data_type, {static_cast<std::int64_t>(ch), static_cast<std::int64_t>(m)}, t));
        }
        const std::string_view out = n.outputs[0];
        const std::int64_t rank = static_cast<std::int64_t>(w.dims.size());
        // For rank 4, to_last becomes {0, 2, 3, 1} and back {0, 3, 1, 2}; for rank 3 both are {0,
        // 2, 1}.
        std::vector<std::int64_t> to_last{0};
        for (std::int64_t d = 2; d < rank; ++d) to_last.push_back(d);
        to_last.push_back(1);
        std::vector<std::int64_t> back{0, rank - 1};
        for (std::int64_t d = 1; d < rank - 1; ++d) back.push_back(d);
        const std::string base = n.name.empty() ? std::string(out) : std::string(n.name);
        const std::string x = fresh_name(out, "channels_last");
        const std::string y = fresh_name(out, "matmul");
        std::vector<std::string_view> mm_inputs{x, weight_name};
        // MatMulInteger takes its zero points in the same positions as ConvInteger, so they are
        // passed through as they are.
        for (std::size_t k = 2; k < n.inputs.size(); ++k) mm_inputs.push_back(n.inputs[k]);
        auto& pieces = replaced_[i];
        pieces.push_back(node_message("Transpose", fresh_name(base, "channels_last"), {n.inputs[0]}, x,
                                      {ints_attribute("perm", to_last)}));
        pieces.push_back(node_message("MatMulInteger", fresh_name(base, "matmul"), mm_inputs, y, {}));
        pieces.push_back(
            node_message("Transpose", fresh_name(base, "channels_first"), {y}, out, {ints_attribute("perm", back)}));
        ++outcome_.as_matmul;
    }

    // Cast(x) - Cast(x_zero_point), then a float convolution over the weights minus their zero
    // point; its result feeds the Cast to float that followed the convolution, when that was
    // its only user, and a Cast back to int32 otherwise.
    void as_float(std::size_t i, const Convolution& c) {
        const Node& n = nodes_[i];
        const Tensor& w = *c.weight;
        auto& weight_name = as_float_[w.name];
        if (weight_name.empty()) {
            std::string f(c.data.size() * sizeof(float), '\0');
            for (std::size_t k = 0; k < c.data.size(); ++k) {
                // Conv has no zero point input, so the zero point is taken out of the weights
                // here. The differences lie between -255 and 255, which float holds exactly.
                const auto v = static_cast<float>(element(w, c.data[k]) - c.weight_zero);
                std::memcpy(f.data() + k * sizeof(float), &v, sizeof v);
            }
            weight_name = fresh_name(w.name, "as_float");
            new_initializers_.push_back(initializer_message(weight_name, kFloat, w.dims, f));
        }
        const std::string_view out = n.outputs[0];
        const std::string base = n.name.empty() ? std::string(out) : std::string(n.name);
        auto& pieces = replaced_[i];
        const std::string x = fresh_name(out, "input_as_float");
        pieces.push_back(node_message("Cast", fresh_name(base, "input_as_float"), {n.inputs[0]}, x,
                                      {int_attribute("to", static_cast<std::int64_t>(kFloat))}));
        // Without a zero point for the data, the Cast result feeds the Conv directly and no Sub is
        // added.
        std::string centred = x;
        if (n.inputs.size() >= 3 && !n.inputs[2].empty()) {
            const std::string zero = fresh_name(out, "zero_point_as_float");
            pieces.push_back(node_message("Cast", fresh_name(base, "zero_point_as_float"), {n.inputs[2]}, zero,
                                          {int_attribute("to", static_cast<std::int64_t>(kFloat))}));
            centred = fresh_name(out, "centred");
            pieces.push_back(node_message("Sub", fresh_name(base, "centred"), {x, zero}, centred, {}));
        }
        // Conv has the same attributes under the same names, so their fields are copied unchanged.
        std::vector<std::string_view> attributes(n.attribute_fields.begin(), n.attribute_fields.end());
        const auto users = consumers_.find(out);
        const bool one_cast_to_float = !interface_.count(out) && users != consumers_.end() &&
                                       users->second.size() == 1 && is_cast_to_float(nodes_[users->second.front()]) &&
                                       !replaced_.count(users->second.front());
        if (one_cast_to_float) {
            const std::size_t cast = users->second.front();
            // Conv takes over the output name of the Cast, so whatever reads that name stays as it
            // is.
            pieces.push_back(node_message("Conv", fresh_name(base, "as_float"), {centred, weight_name},
                                          nodes_[cast].outputs[0], attributes));
            // operator[] creates an entry without any strings, for which pieces() writes nothing.
            replaced_[cast];  // the Cast is gone
        } else {
            const std::string y = fresh_name(out, "as_float");
            pieces.push_back(node_message("Conv", fresh_name(base, "as_float"), {centred, weight_name}, y, attributes));
            pieces.push_back(node_message("Cast", fresh_name(base, "as_int32"), {y}, out,
                                          {int_attribute("to", static_cast<std::int64_t>(kInt32))}));
        }
        ++outcome_.as_float;
    }

    static bool is_cast_to_float(const Node& n) {
        if (n.op_type != "Cast" || !(n.domain.empty() || n.domain == "ai.onnx")) return false;
        // Requiring exactly one attribute leaves out a Cast that carries further settings.
        if (n.inputs.size() != 1 || n.outputs.size() != 1 || n.attributes.size() != 1) return false;
        return n.attributes[0].name == "to" && n.attributes[0].i == static_cast<std::int64_t>(kFloat);
    }

    // A pointwise convolution becomes a matrix product whatever its weights are, since that stays
    // in integers. The float route is tried for the others and depends on the exactness bound.
    // Those that fit neither stay in the graph but still count in convolutions.
    void plan_rewrites() {
        std::map<std::string_view, std::size_t> rewritten_uses;
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            const Node& n = nodes_[i];
            if (n.op_type != "ConvInteger") continue;
            ++outcome_.convolutions;
            auto c = integer_convolution(n);
            if (!c) continue;
            if (c->pointwise) {
                as_matmul(i, *c);
            } else if (exact_in_float(*c)) {
                as_float(i, *c);
            } else {
                continue;
            }
            ++rewritten_uses[c->weight->name];
        }
        outcome_.rewritten = outcome_.as_matmul + outcome_.as_float;
        // Weights now used by nothing are left out (a subgraph might name them without a use
        // counted here).
        if (subgraphs_) return;
        for (const auto& [name, count] : rewritten_uses) {
            // A weight goes only when all its counted uses were rewritten: with three uses and two
            // rewritten it stays.
            if (uses_[name] == count && !interface_.count(name)) dropped_.insert(initializers_.at(name).whole.data());
        }
    }

    std::string_view model_;
    std::vector<Field> top_fields_;
    std::vector<Field> graph_fields_;
    std::vector<Node> nodes_;
    std::map<std::string_view, Tensor> initializers_;
    std::set<std::string_view> interface_;  // graph inputs and outputs
    std::set<std::string_view> names_;
    std::set<std::string> taken_;
    std::map<std::string_view, std::size_t> uses_;
    std::map<std::string_view, std::vector<std::size_t>> consumers_;  // value -> the nodes reading it
    std::map<std::string_view, std::string> transposed_;              // weight -> its [C, M] initializer
    std::map<std::string_view, std::string> as_float_;                // weight -> its float initializer
    bool subgraphs_ = false;
    Outcome outcome_;
    std::map<std::size_t, std::vector<std::string>> replaced_;  // node index -> its new nodes
    std::vector<std::string> new_initializers_;
    std::set<const char*> dropped_;  // initializer fields left out, by their first byte
    std::deque<std::string> owned_;
};

std::string system_message(int err) { return std::error_code(err, std::generic_category()).message(); }

// A file mapped read-only.
class Mapped {
public:
    // Ends the mapping, so no view from open() may be used after this object is gone.
    ~Mapped() {
        if (address_ != MAP_FAILED) ::munmap(address_, size_);
    }
    voxtera::expected<std::string_view, Error> open(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return voxtera::unexpected(Error::Io(fmt::format("{}: {}", path.string(), system_message(errno))));
        struct stat st {};
        // An empty file is turned away here because mmap cannot map zero bytes.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
            ::close(fd);
            return voxtera::unexpected(Error::Io(fmt::format("{}: not a model file", path.string())));
        }
        size_ = static_cast<std::size_t>(st.st_size);
        address_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        // Saved before close(), which may overwrite errno. The mapping itself stays valid once the
        // descriptor is closed.
        const int err = errno;
        ::close(fd);
        if (address_ == MAP_FAILED) {
            return voxtera::unexpected(Error::Io(fmt::format("{}: {}", path.string(), system_message(err))));
        }
        // Read once from start to end.
        (void)::madvise(address_, size_, MADV_SEQUENTIAL);
        return std::string_view(static_cast<const char*>(address_), size_);
    }

private:
    void* address_ = MAP_FAILED;
    std::size_t size_ = 0;
};

voxtera::expected<void, Error> write_pieces(int fd, const std::vector<std::string_view>& pieces) {
    for (std::string_view p : pieces) {
        while (!p.empty()) {
            // write() may take fewer bytes than offered, so the loop continues with the rest of
            // the piece. A call interrupted by a signal is simply repeated.
            const ssize_t n = ::write(fd, p.data(), p.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return voxtera::unexpected(Error::Io(system_message(errno)));
            }
            p.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    return {};
}

}  // namespace

// model must not point into out, which is cleared before the pieces are read from the model. On
// failure out keeps its old content; when nothing was rewritten it is still filled.
voxtera::expected<Outcome, Error> rewrite_bytes(std::string_view model, std::string& out) {
    Rewriter rewriter(model);
    auto outcome = rewriter.plan();
    if (!outcome) return outcome;
    out.clear();
    for (std::string_view p : rewriter.pieces()) out.append(p);
    return outcome;
}

// Creates out only when at least one convolution was rewritten, so the caller must look at
// rewritten before opening the file.
voxtera::expected<Outcome, Error> rewrite_file(const fs::path& model, const fs::path& out) {
    // Has to stay alive until write_pieces is done, because most spans can point straight into the
    // mapping.
    Mapped mapped;
    auto bytes = mapped.open(model);
    if (!bytes) return voxtera::unexpected(bytes.error());
    Rewriter rewriter(bytes.value());
    auto outcome = rewriter.plan();
    if (!outcome || outcome->rewritten == 0) return outcome;
    // O_EXCL turns an existing file into an error, so it is neither overwritten here nor deleted
    // by the clean-up below.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return voxtera::unexpected(Error::Io(fmt::format("{}: {}", out.string(), system_message(errno))));
    auto written = write_pieces(fd, rewriter.pieces());
    // close() can report a write error that was delayed, so its failure counts too. An earlier
    // error is kept in preference to it.
    if (::close(fd) != 0 && written) written = voxtera::unexpected(Error::Io(system_message(errno)));
    if (!written) {
        ::unlink(out.c_str());
        return voxtera::unexpected(Error::Io(fmt::format("{}: {}", out.string(), written.error().message())));
    }
    return outcome;
}

// Three cases lead to save(model): the rewrite failed, it changed nothing, or saving the rewritten
// model failed. In the last case save runs twice, so it must be able to start over after a
// failure.
voxtera::expected<void, Error> save_rewritten(
    const fs::path& model, const fs::path& scratch,
    const std::function<voxtera::expected<void, Error>(const fs::path& source)>& save) {
    const std::string file = model.filename().string();
    auto outcome = rewrite_file(model, scratch);
    if (!outcome) {
        std::fprintf(stderr, "[local-stt] optimised copy of %s made without its graph rewrite: %s\n", file.c_str(),
                     outcome.error().display().c_str());
        return save(model);
    }
    if (outcome->rewritten == 0) return save(model);
    // The scratch file is needed only during this call, so it is removed before the result is
    // looked at, whether saving worked or not.
    auto saved = save(scratch);
    ::unlink(scratch.c_str());
    if (saved) {
        std::fprintf(stderr,
                     "[local-stt] optimised copy of %s: of %zu integer convolutions, %zu as matrix products and %zu "
                     "in exact float\n",
                     file.c_str(), outcome->convolutions, outcome->as_matmul, outcome->as_float);
        return saved;
    }
    std::fprintf(stderr, "[local-stt] optimised copy of %s made without its graph rewrite: %s\n", file.c_str(),
                 saved.error().display().c_str());
    return save(model);
}

}  // namespace quillon::graph_rewrite
