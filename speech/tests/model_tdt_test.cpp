#include "quillon/model_tdt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <map>

#include "support.hpp"

namespace quillon::model_tdt {
namespace {

namespace fs = std::filesystem;
using quillon::testing::kModels;
using quillon::testing::TempDir;
using quillon::testing::write_file;

// Scripted pair: feature row t is the encoder frame t; columns 0-15 token logits (15 = blank),
// 16-20 duration logits 0-4, 21 the previous-token penalty multiplier, 22 the count bonus.
constexpr std::size_t kBlank = 15;
constexpr std::size_t kDur = 16;
constexpr std::size_t kPenalty = 21;
constexpr std::size_t kCountBonus = 22;

using Frame = std::map<std::size_t, float>;

audio::Matrix frames(const std::vector<Frame>& rows) {
    audio::Matrix m(rows.size(), 128);
    for (std::size_t t = 0; t < rows.size(); ++t) {
        for (const auto& [col, v] : rows[t]) m.at(t, col) = v;
    }
    return m;
}

ParakeetTDTModel& scripted() {
    static ParakeetTDTModel model = [] {
        auto m = ParakeetTDTModel::from_pretrained(kModels / "scripted", execution::ModelConfig{}, 16);
        if (!m) throw std::runtime_error(m.error().display());
        return std::move(m.value());
    }();
    return model;
}

struct Emission {
    std::size_t token, frame, duration;
    bool operator==(const Emission&) const = default;
};
void PrintTo(const Emission& e, std::ostream* os) { *os << e.token << "@" << e.frame << "/g" << e.duration; }

std::vector<Emission> emissions(const DecodeResult& r) {
    std::vector<Emission> out;
    for (std::size_t i = 0; i < r.tokens.size(); ++i) out.push_back({r.tokens[i], r.frames[i], r.durations[i]});
    return out;
}

TEST(GreedyDecoding, ScriptedCases) {
    std::vector<Emission> cap_and_states;
    for (std::size_t i = 0; i < 10; ++i) cap_and_states.push_back({i, 0, 0});
    cap_and_states.push_back({10, 2, 1});
    std::vector<Emission> alternating;
    for (std::size_t i = 0; i < 10; ++i) alternating.push_back({i % 2 == 0 ? 4u : 6u, 0, 0});

    struct Case {
        const char* name;
        std::vector<Frame> rows;
        std::vector<Emission> expected;
    };
    const Case cases[] = {
        // Equal maxima go to the higher index, for tokens and durations; frame 1 is skipped.
        {"ties", {{{3, 5}, {7, 5}, {kBlank, 1}, {kDur + 1, 2}, {kDur + 2, 2}}, {{9, 9}}, {{kBlank, 1}}}, {{7, 0, 2}}},
        // Ten tokens at one frame, then a move by one; the count lives in the fed-back states
        // and survives a blank.
        {"cap and states",
         {{{kBlank, 1}, {kCountBonus, 2}, {kDur, 1}},
          {{kBlank, 5}, {kDur, 1}},
          {{kBlank, 1}, {kCountBonus, 2}, {kDur + 1, 1}}},
         cap_and_states},
        // The previous token is fed back: its own logit is penalised on the next step.
        {"previous token", {{{4, 5}, {6, 4}, {kBlank, 3}, {kPenalty, 1}, {kDur, 1}}, {{kBlank, 9}}}, alternating},
        {"same token cap", {{{1, 9}, {kDur, 1}}, {{kBlank, 1}}}, std::vector<Emission>(10, Emission{1, 0, 0})},
        // A blank with duration 3 moves on without emitting.
        {"blank with duration",
         {{{kBlank, 5}, {kDur + 3, 1}}, {{5, 9}}, {{5, 9}}, {{2, 9}, {kDur + 1, 1}}},
         {{2, 3, 1}}},
        {"duration past the end", {{{1, 9}, {kDur + 4, 1}}, {{8, 9}}}, {{1, 0, 4}}},
        {"no frames", {}, {}},
    };
    for (const Case& c : cases) {
        auto r = scripted().forward(frames(c.rows));
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
        EXPECT_EQ(emissions(r.value()), c.expected) << c.name;
    }
}

TEST(GreedyDecoding, TheBlankIsTheLastVocabularyEntry) {
    // With a vocabulary of 16 the blank is 15 whatever else the table says; the same model read
    // with a vocabulary of 15 takes 14 as blank and 15 as the first duration logit.
    auto m = ParakeetTDTModel::from_pretrained(kModels / "scripted", execution::ModelConfig{}, 15);
    ASSERT_TRUE(m.has_value());
    auto r = m->forward(frames({{{14, 9}, {kBlank, 1}}, {{3, 9}, {kDur + 1, 1}}}));
    ASSERT_TRUE(r.has_value());
    // Frame 0: 14 is blank; durations start at column 15, whose value 1 is the largest of
    // columns 15-20 -> g = 0, so t moves on by one. Frame 1: token 3, durations from column 15:
    // column 17 (g = 2) is the largest.
    EXPECT_THAT(emissions(r.value()), ::testing::ElementsAre(Emission{3, 1, 2}));
}

TEST(ModelErrors, EncoderOutputShapesAndLengths) {
    struct Case {
        const char* dir;
        std::string text;
    };
    const Case cases[] = {
        {"rank2", "Model error: Expected 3D tensor for encoder output, got shape: [128, 3]"},
        {"empty_lengths", "Model error: Empty tensor for encoder lengths"},
    };
    for (const Case& c : cases) {
        auto m = ParakeetTDTModel::from_pretrained(kModels / c.dir, execution::ModelConfig{}, 16);
        ASSERT_TRUE(m.has_value()) << m.error().display();
        auto r = m->forward(frames({{}, {}, {}}));
        ASSERT_FALSE(r.has_value()) << c.dir;
        EXPECT_EQ(r.error().kind(), Error::Kind::Model);
        EXPECT_EQ(r.error().display(), c.text);
    }
}

TEST(ModelErrors, DecoderJointOutputs) {
    // Logits that are not 32-bit floats end the decoding.
    auto m = ParakeetTDTModel::from_pretrained(kModels / "int_logits", execution::ModelConfig{}, 16);
    ASSERT_TRUE(m.has_value());
    auto r = m->forward(frames({{{1, 9}}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Model error: Failed to extract logits: the tensor holds int64 values, not float");

    // A state output that cannot be read as floats leaves that state as it was: the emission
    // count kept in the first state never grows, so the count bonus always picks token 0.
    m = ParakeetTDTModel::from_pretrained(kModels / "int_states", execution::ModelConfig{}, 16);
    ASSERT_TRUE(m.has_value());
    r = m->forward(frames({{{kBlank, 1}, {kCountBonus, 2}, {kDur, 1}}}));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(emissions(r.value()), std::vector<Emission>(10, Emission{0, 0, 0}));
}

// A decoder-joint stand-in that emits token 1 once, with states of a chosen shape.
class ShapedStates final : public JointRunner {
public:
    ShapedStates(std::vector<std::int64_t> first, std::vector<std::int64_t> second, std::size_t values)
        : first_(std::move(first)), second_(std::move(second)), values_(values) {}
    voxtera::expected<void, Error> run(std::span<const float>, std::int32_t previous, DecoderState& state,
                                       JointOutput& out) override {
        last_first_shape = state.first.shape;
        out.logits.assign(4 + 2, 0.0f);
        out.logits[previous == 3 ? 1 : 3] = 1.0f;  // token 1 after the blank, then blank
        out.logits[4 + 1] = 1.0f;                  // duration 1
        out.first = {true, first_, std::vector<float>(values_, 1.0f)};
        out.second = {true, second_, std::vector<float>(values_, 1.0f)};
        return {};
    }

    std::array<std::size_t, 3> last_first_shape{};  // the first state as last fed in

private:
    std::vector<std::int64_t> first_, second_;
    std::size_t values_;
};

TEST(ModelErrors, StateOutputsTakeTheShapeOfTheirFirstThreeDimensions) {
    tensor_utils::Array3f enc(1, 2, 3);
    struct Case {
        std::vector<std::int64_t> first, second;
        std::size_t values;
        std::string text;  // empty: success
    };
    const Case cases[] = {
        {{2, 1, 640}, {2, 1, 640}, 1280, ""},
        {{2, 640},
         {2, 1, 640},
         1280,
         "Model error: Failed to update state_h: expected a 3D tensor, got shape [2, 640]"},
        // More than three dimensions: the first three give the shape, which the values must fill.
        {{2, 1, 640, 1}, {2, 1, 640, 1}, 1280, ""},
        {{2, 1, 640},
         {2, 1, 2, 320},
         1280,
         "Model error: Failed to update state_c: 1280 values do not fill shape [2, 1, 2]"},
    };
    for (const Case& c : cases) {
        ShapedStates joint(c.first, c.second, c.values);
        auto r = greedy_decode(enc, 4, joint);
        if (c.text.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_THAT(r->tokens, ::testing::ElementsAre(1));
            EXPECT_THAT(joint.last_first_shape, ::testing::ElementsAre(2, 1, 640));
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), c.text);
        }
    }
}

TEST(ModelErrors, LoadFailures) {
    TempDir dir;
    const fs::path d = dir.path();

    auto r = ParakeetTDTModel::from_pretrained(d, execution::ModelConfig{}, 16);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Config error: No encoder model found in " + d.string());

    fs::copy_file(kModels / "scripted" / "encoder-model.int8.onnx", d / "encoder-model.int8.onnx");
    r = ParakeetTDTModel::from_pretrained(d, execution::ModelConfig{}, 16);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Config error: No decoder_joint model found in " + d.string());

    // A file that is not a model.
    write_file(d / "decoder_joint-model.int8.onnx", "this is not an ONNX model");
    r = ParakeetTDTModel::from_pretrained(d, execution::ModelConfig{}, 16);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::OnnxRuntime);
    EXPECT_THAT(r.error().display(), ::testing::StartsWith("ONNX Runtime error: "));

    // An empty vocabulary has no blank token.
    fs::copy_file(kModels / "scripted" / "decoder_joint-model.int8.onnx", d / "decoder_joint-model.int8.onnx",
                  fs::copy_options::overwrite_existing);
    r = ParakeetTDTModel::from_pretrained(d, execution::ModelConfig{}, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Config);

    // A device policy outside the enumeration is refused before it reaches the library.
    execution::ModelConfig config;
    config.builder_hook = std::make_shared<std::function<voxtera::expected<void, Error>(execution::SessionBuilder&)>>(
        [](execution::SessionBuilder& b) { return b.set_device_policy(7); });
    r = ParakeetTDTModel::from_pretrained(d, config, 16);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "ONNX Runtime error: device selection policy 7 is out of range (0 to 6)");
    EXPECT_TRUE(ParakeetTDTModel::from_pretrained(d, execution::ModelConfig{}, 16).has_value());
}

TEST(ModelFiles, EncoderAndDecoderJointSearch) {
    TempDir dir;
    const fs::path d = dir.path();
    auto encoder = [&] { return ParakeetTDTModel::find_encoder(d); };

    // A directory or a FIFO named like a model file is not one (the FIFO would keep the session
    // waiting for a writer), nor is a link to either.
    fs::create_directory(d / "encoder-model.onnx");
    fs::create_directory(d / "encoder-zzz.onnx");
    ASSERT_EQ(::mkfifo((d / "encoder.onnx").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((d / "encoder-fifo.onnx").c_str(), 0600), 0);
    fs::create_symlink(d / "encoder.onnx", d / "encoder-link.onnx");
    EXPECT_FALSE(encoder().has_value());

    // Listed candidates are taken in name order, whatever the listing order.
    write_file(d / "encoder-b.onnx", "x");
    write_file(d / "encoder-a.onnx", "x");
    write_file(d / "encoders.onnx.bak", "x");
    ASSERT_TRUE(encoder().has_value());
    EXPECT_EQ(encoder().value(), d / "encoder-a.onnx");

    // Fixed names come first, the int8 one after the full-precision names.
    write_file(d / "encoder-model.int8.onnx", "x");
    EXPECT_EQ(encoder().value(), d / "encoder-model.int8.onnx");
    fs::remove(d / "encoder.onnx");
    write_file(d / "encoder.onnx", "x");
    EXPECT_EQ(encoder().value(), d / "encoder.onnx");
    fs::remove(d / "encoder-model.onnx");
    write_file(d / "encoder-model.onnx", "x");
    EXPECT_EQ(encoder().value(), d / "encoder-model.onnx");

    // Decoder-joint: only its four fixed names, int8 second.
    auto joint = [&] { return ParakeetTDTModel::find_decoder_joint(d); };
    write_file(d / "decoder_joint-other.onnx", "x");
    EXPECT_FALSE(joint().has_value());
    ASSERT_EQ(::mkfifo((d / "decoder_joint-model.onnx").c_str(), 0600), 0);
    write_file(d / "decoder_joint-model.int8.onnx", "x");
    EXPECT_EQ(joint().value(), d / "decoder_joint-model.int8.onnx");
    fs::remove(d / "decoder_joint-model.onnx");
    fs::remove(d / "decoder_joint-model.int8.onnx");
    for (const char* name :
         {"decoder-model.onnx", "decoder_joint.onnx", "decoder_joint-model.int8.onnx", "decoder_joint-model.onnx"}) {
        write_file(d / name, "x");
        EXPECT_EQ(joint().value(), d / name);
    }
}

}  // namespace
}  // namespace quillon::model_tdt
