// The graph rewrite of the optimised copies: pointwise integer convolutions become integer
// matrix products with bit-identical results; what it cannot read or ONNX Runtime refuses falls
// back to a copy of the model as it is.

#include "quillon/graph_rewrite.hpp"

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "quillon/execution.hpp"
#include "quillon/optimized_model.hpp"
#include "support.hpp"

namespace quillon::graph_rewrite {
namespace {

namespace fs = std::filesystem;
using quillon::testing::kModels;
using quillon::testing::TempDir;

// The first model holds the convolutions under test; the second has none and serves as the case
// with nothing to rewrite.
const fs::path kConvolutions = kModels / "convolutions" / "encoder-model.int8.onnx";
const fs::path kToneEncoder = kModels / "tone" / "encoder-model.int8.onnx";

// A file that cannot be opened gives an empty string, not a failure.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The encoder's `outputs` for `frames` frames of random features (the same for the same seed).
std::vector<float> run_encoder(execution::Session& session, std::size_t frames, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> gauss(0.0F, 1.0F);
    std::vector<float> features(128 * frames);
    for (float& v : features) v = gauss(rng);
    std::vector<std::int64_t> length{static_cast<std::int64_t>(frames)};
    // One batch of 128 bands by frames, so features[b * frames + t] is band b at frame t.
    const std::array<std::int64_t, 3> shape{1, 128, static_cast<std::int64_t>(frames)};
    const std::array<std::int64_t, 1> length_shape{1};
    auto signal = execution::Value::tensor(std::span<float>(features), shape);
    auto length_value = execution::Value::tensor(std::span<std::int64_t>(length), length_shape);
    // EXPECT is used here because ASSERT returns without a value, which a function returning a
    // vector does not allow.
    EXPECT_TRUE(signal && length_value);
    const std::array<const char*, 2> in_names{"audio_signal", "length"};
    const std::array<const char*, 1> out_names{"outputs"};
    const std::array<const execution::Value*, 2> inputs{&signal.value(), &length_value.value()};
    auto out = session.run(in_names, inputs, out_names);
    EXPECT_TRUE(out.has_value()) << out.error().display();
    // An empty result stands for a failed run, so callers check the size before comparing two
    // results.
    if (!out) return {};
    auto info = out.value()[0].tensor_info();
    EXPECT_TRUE(info.has_value());
    if (!info) return {};
    const auto* data = static_cast<const float*>(info->data);
    // Copied while out is alive, since data points into its tensor.
    return {data, data + info->element_count};
}

TEST(GraphRewrite, PointwiseConvolutionsBecomeMatrixProductsWithBitIdenticalResults) {
    TempDir tmp;
    // Kept to show later that the source file is unchanged, and reused as input for the in-memory
    // rewrite.
    const std::string before = read_all(kConvolutions);
    const fs::path rewritten = tmp.path() / "rewritten.onnx";
    auto outcome = rewrite_file(kConvolutions, rewritten);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    // Pointwise 1-D twice over one weight, with uint8 weights, and 2-D with int32-stored
    // weights; the kernel of 3 and the grouped one in float; the kernel of 5 over 128 channels
    // could add up past what float holds exactly and stays as it is.
    EXPECT_EQ(outcome->convolutions, 7U);
    EXPECT_EQ(outcome->as_matmul, 4U);
    // Floats hold whole numbers exactly up to 2^24 = 16777216. A kernel of 5 over 128 channels
    // adds 640 products, and at 255 * 128 each that makes 20889600.
    EXPECT_EQ(outcome->as_float, 2U);
    // The sum of the two kinds, 4 + 2, which leaves one of the seven untouched.
    EXPECT_EQ(outcome->rewritten, 6U);
    EXPECT_EQ(read_all(kConvolutions), before) << "the model file itself was changed";

    const execution::ModelConfig config;
    auto original = config.build_session(kConvolutions);
    ASSERT_TRUE(original.has_value()) << original.error().display();
    auto matmul = config.build_session(rewritten);
    ASSERT_TRUE(matmul.has_value()) << matmul.error().display();
    // One frame is shorter than the kernels of 3 and 5, so the edges of the input are covered too.
    for (const std::size_t frames : {1U, 7U, 300U}) {
        const auto a = run_encoder(original.value(), frames, 11);
        const auto b = run_encoder(matmul.value(), frames, 11);
        ASSERT_EQ(a.size(), 16 * frames);
        ASSERT_EQ(a.size(), b.size());
        // Compared as bytes because == would take 0.0 and -0.0 for equal.
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << frames << " frames";
    }

    // In memory, the same bytes as the file.
    std::string in_memory;
    ASSERT_TRUE(rewrite_bytes(before, in_memory).has_value());
    EXPECT_EQ(in_memory, read_all(rewritten));
}

TEST(GraphRewrite, AModelWithoutConvolutionsIsCopiedByteForByte) {
    const std::string tone = read_all(kToneEncoder);
    std::string out;
    auto outcome = rewrite_bytes(tone, out);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(outcome->convolutions, 0U);
    EXPECT_EQ(outcome->rewritten, 0U);
    // Success with no rewrites still fills out, so a caller can use it without looking at the
    // count.
    EXPECT_EQ(out, tone);

    // Nothing to rewrite: no file is written.
    TempDir tmp;
    // Success does not mean that a file exists; a caller has to look at the rewritten count first.
    ASSERT_TRUE(rewrite_file(kToneEncoder, tmp.path() / "out.onnx").has_value());
    EXPECT_FALSE(fs::exists(tmp.path() / "out.onnx"));
}

TEST(GraphRewrite, BytesThatAreNoModelAreRefused) {
    const std::string model = read_all(kConvolutions);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"truncated", model.substr(0, model.size() / 2)},
        {"a length past the end", std::string("\x3a\xff\xff\x03", 4)},
        {"a group wire type", std::string("\x0b\x0c", 2)},
        {"no graph", std::string("\x08\x08", 2)},
        {"two graphs", std::string("\x3a\x00\x3a\x00", 4)},
        {"a graph that is not a message", std::string("\x3a\x03\x0a\x05x", 5)},
    };
    for (const auto& c : cases) {
        std::string out;
        auto outcome = rewrite_bytes(c.bytes, out);
        // Malformed bytes are a Model error, while the missing file below is an Io error, so the
        // two can be told apart by kind.
        ASSERT_FALSE(outcome.has_value()) << c.what;
        EXPECT_EQ(outcome.error().kind(), Error::Kind::Model) << c.what;
    }
    TempDir tmp;
    auto missing = rewrite_file(tmp.path() / "missing.onnx", tmp.path() / "out.onnx");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), Error::Kind::Io);
}

TEST(GraphRewrite, ACopyFallsBackToTheModelWhenTheRewriteFailsOrIsRefused) {
    TempDir tmp;
    const fs::path scratch = tmp.path() / "scratch.onnx";
    const fs::path garbage = tmp.path() / "garbage.onnx";
    // Not a readable model: it repeats the byte that opens the group wire type case above.
    quillon::testing::write_file(garbage, std::string(2048, '\x0b'));
    const struct {
        const char* what;
        fs::path model;
        bool refuse_rewritten;
        // The paths the save callback should receive, in order: after a refused rewrite it is
        // called again with the model itself.
        std::vector<fs::path> expected_sources;
    } cases[] = {
        {"rewritten and accepted", kConvolutions, false, {scratch}},
        {"rewritten and refused", kConvolutions, true, {scratch, kConvolutions}},
        {"nothing to rewrite", kToneEncoder, false, {kToneEncoder}},
        {"unreadable", garbage, false, {garbage}},
    };
    for (const auto& c : cases) {
        std::vector<fs::path> sources;
        auto saved = save_rewritten(c.model, scratch, [&](const fs::path& source) -> voxtera::expected<void, Error> {
            sources.push_back(source);
            // The scratch file has to exist while the callback runs and be gone once
            // save_rewritten returns.
            if (source == scratch) {
                EXPECT_TRUE(fs::exists(scratch)) << c.what;
                // Just the scratch file is refused; the model is then accepted, so the save as a
                // whole succeeds.
                if (c.refuse_rewritten) return voxtera::unexpected(Error::OnnxRuntime("refused"));
            }
            return {};
        });
        EXPECT_TRUE(saved.has_value()) << c.what;
        EXPECT_EQ(sources, c.expected_sources) << c.what;
        EXPECT_FALSE(fs::exists(scratch)) << c.what << ": the scratch file was left behind";
    }
}

TEST(GraphRewrite, TheCopyIsMadeFromTheRewriteAndRecordsItsVersion) {
    TempDir tmp;
    const fs::path model = tmp.path() / "encoder-model.int8.onnx";
    // Works on a private copy in an otherwise empty directory, so that the loop below can spot
    // leftovers.
    fs::copy_file(kConvolutions, model);
    execution::ModelConfig config;
    const execution::SessionTuning tuning = config.encoder;
    // The rest proves nothing unless the default encoder tuning asks for the rewrite.
    ASSERT_TRUE(tuning.rewrite_graph);
    auto made = optimized_model::make(model, config, tuning);
    ASSERT_TRUE(made.has_value()) << made.error().display();
    EXPECT_EQ(fs::directory_iterator(tmp.path()) == fs::directory_iterator(), false);
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
        EXPECT_TRUE(entry.path() == model || entry.path() == made.value()) << "left behind: " << entry.path();
    }
    // The record is looked for in the copy's own bytes, so it travels with the file.
    EXPECT_NE(read_all(made.value()).find(fmt::format("rewrite={}", kVersion)), std::string::npos);

    auto from_copy = optimized_model::open(model, config, tuning);
    ASSERT_TRUE(from_copy.has_value()) << from_copy.error().display();
    // Without this check, falling back to the model file would make the comparison below pass
    // trivially.
    EXPECT_EQ(from_copy->origin, optimized_model::Origin::Copy);
    auto from_file = config.build_session(model, tuning);
    ASSERT_TRUE(from_file.has_value());
    const auto a = run_encoder(from_file.value(), 123, 3);
    const auto b = run_encoder(from_copy->session, 123, 3);
    // Two failed runs would both be empty and compare equal.
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);

    // A copy made without the rewrite records none, so it is made again by an engine that
    // rewrites.
    execution::SessionTuning plain = tuning;
    // The one difference between the two tunings, so a difference in the records comes from it.
    plain.rewrite_graph = false;
    auto without = optimized_model::expected_record(model, config, plain);
    auto with = optimized_model::expected_record(model, config, tuning);
    ASSERT_TRUE(without && with);
    EXPECT_EQ(without->find("rewrite="), std::string::npos);
    EXPECT_NE(without.value(), with.value());
}

}  // namespace
}  // namespace quillon::graph_rewrite
