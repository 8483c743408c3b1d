/*
 * Turns a matrix of audio features into token ids with two ONNX Runtime sessions, an encoder and a
 * decoder-joint. Loading finds both model files in a directory, opens them and keeps their paths,
 * origins and memory settings in the model object. A forward pass runs the encoder once over the
 * whole input, then walks its output frame by frame, calling the joint model and feeding back the
 * last token and two recurrent states. The greedy loop sees the joint model only through the
 * JointRunner interface, so it needs no session itself. Encoder runs of at least a configured
 * length leave a mark, which a later release_run_memory call uses to shrink the memory arena.
 */
#include "quillon/model_tdt.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <malloc.h>

#include <fmt/format.h>

#include "unicode_text.hpp"

namespace quillon::model_tdt {

namespace fs = std::filesystem;

namespace {

// Upper bound on tokens emitted without moving on. It keeps greedy_decode finite when the model
// goes on predicting tokens with duration 0.
constexpr std::size_t kMaxSymbolsPerFrame = 10;
// With kStateWidth this gives the starting shape [2, 1, 640] of both states; after an emitted
// token update_state adopts whatever shape the model returned.
constexpr std::size_t kStateLayers = 2;
constexpr std::size_t kStateWidth = 640;

// A model file candidate: a regular file (symbolic links followed). A directory is passed over,
// and so is a FIFO or a device, which ONNX Runtime would wait on for ever.
bool is_model_file(const fs::path& p) {
    // The error_code overload keeps a missing or unreadable path from throwing; such a path counts
    // as not a regular file.
    std::error_code ec;
    return fs::is_regular_file(fs::status(p, ec));
}

// Index of the largest value; among equal values the last wins.
std::size_t argmax_last(const float* v, std::size_t n) {
    // With n == 0 nothing is read and 0 is returned. For {0.2, 0.7, 0.7} the >= test moves best to
    // 1 and then to 2. As the blank is the last token id, a tie between blank and another token
    // goes to blank.
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (v[i] >= v[best]) best = i;
    }
    return best;
}

// The next state takes the shape of the output's first three dimensions; its values must fill
// exactly that shape (so [2, 1, 640, 1] is accepted as [2, 1, 640]).
voxtera::expected<void, Error> update_state(tensor_utils::Array3f& state, StateOutput& out, const char* name) {
    // An output that could not be read as floats leaves the state as it was and is no error. This
    // test has to come first, since shape and data may then still hold values from an earlier
    // step.
    if (!out.is_f32) return {};
    if (out.shape.size() < 3) {
        return voxtera::unexpected(Error::Model(fmt::format("Failed to update {}: expected a 3D tensor, got shape {}",
                                                            name, tensor_utils::format_shape(out.shape))));
    }
    // Dimensions past the third are dropped here, but the size check below still catches them
    // unless they are all 1: [2, 1, 640, 1] gives 2 * 1 * 640 = 1280 values and passes, while [2,
    // 1, 640, 2] brings 2560 and fails.
    const std::vector<std::int64_t> first_three(out.shape.begin(), out.shape.begin() + 3);
    std::array<std::size_t, 3> shape{};
    for (std::size_t i = 0; i < 3; ++i) {
        // Must precede the cast, which would turn a negative dimension into a huge unsigned one.
        if (first_three[i] < 0) {
            return voxtera::unexpected(Error::Model(fmt::format("Failed to update {}: negative dimension in shape {}",
                                                                name, tensor_utils::format_shape(out.shape))));
        }
        shape[i] = static_cast<std::size_t>(first_three[i]);
    }
    if (shape[0] * shape[1] * shape[2] != out.data.size()) {
        return voxtera::unexpected(Error::Model(fmt::format("Failed to update {}: {} values do not fill shape {}", name,
                                                            out.data.size(), tensor_utils::format_shape(first_three))));
    }
    // State is written only after every check has passed, so an error leaves it unchanged. The
    // swap hands the old buffer to out, whose contents read_state replaces on its next successful
    // read.
    state.shape = shape;
    state.data.swap(out.data);
    return {};
}

// The decoder-joint model run through ONNX Runtime.
class SessionJointRunner final : public JointRunner {
public:
    // The session is held by reference and must outlive the runner. dims fixes the frame length
    // for the runner's whole life.
    SessionJointRunner(execution::Session& session, std::size_t dims) : session_(session), frame_(dims) {}

    voxtera::expected<void, Error> run(std::span<const float> frame, std::int32_t previous_token, DecoderState& state,
                                       JointOutput& out) override {
        // The frame must not be longer than frame_, as the copy has no bounds check. decode()
        // ensures this by sizing the runner from the same dimension greedy_decode uses. The copy
        // also supplies the mutable floats that the tensor call takes, which the const span
        // cannot.
        std::copy(frame.begin(), frame.end(), frame_.begin());
        target_[0] = previous_token;
        target_length_[0] = 1;
        // One batch, all features, one time step: the joint model sees a single encoder frame per
        // call.
        const std::array<std::int64_t, 3> frame_shape{1, static_cast<std::int64_t>(frame_.size()), 1};
        const std::array<std::int64_t, 2> target_shape{1, 1};
        const std::array<std::int64_t, 1> length_shape{1};
        auto frame_value = execution::Value::tensor(std::span<float>(frame_), frame_shape);
        if (!frame_value)
            return voxtera::unexpected(
                Error::Model(fmt::format("Failed to reshape frame: {}", frame_value.error().message())));
        auto target_value = execution::Value::tensor(std::span<std::int32_t>(target_), target_shape);
        if (!target_value)
            return voxtera::unexpected(
                Error::Model(fmt::format("Failed to create targets: {}", target_value.error().message())));
        auto length_value = execution::Value::tensor(std::span<std::int32_t>(target_length_), length_shape);
        if (!length_value) return voxtera::unexpected(length_value.error());
        auto s1 = state_value(state.first);
        if (!s1) return voxtera::unexpected(s1.error());
        auto s2 = state_value(state.second);
        if (!s2) return voxtera::unexpected(s2.error());

        // Names and values are matched by position, so kInputs and the inputs array below must
        // keep the same order; likewise outputs 0, 1 and 2 follow kOutputs.
        static constexpr std::array<const char*, 5> kInputs{"encoder_outputs", "targets", "target_length",
                                                            "input_states_1", "input_states_2"};
        static constexpr std::array<const char*, 3> kOutputs{"outputs", "output_states_1", "output_states_2"};
        const std::array<const execution::Value*, 5> inputs{&frame_value.value(), &target_value.value(),
                                                            &length_value.value(), &s1.value(), &s2.value()};
        auto outputs = session_.run(kInputs, inputs, kOutputs);
        if (!outputs) return voxtera::unexpected(outputs.error());

        auto logits = tensor_utils::read_f32(outputs.value()[0]);
        if (!logits)
            return voxtera::unexpected(
                Error::Model(fmt::format("Failed to extract logits: {}", logits.error().message())));
        // The shape is dropped. greedy_decode treats the logits as one flat row, token scores
        // first and duration scores after them.
        out.logits = std::move(logits->data);
        // Unlike the logits, an unreadable state does not fail the run; it is only recorded in
        // is_f32, which update_state checks.
        read_state(outputs.value()[1], out.first);
        read_state(outputs.value()[2], out.second);
        return {};
    }

private:
    // Takes the shape from the state itself on each call, because update_state may have changed it
    // since the last step.
    static voxtera::expected<execution::Value, Error> state_value(tensor_utils::Array3f& s) {
        const std::array<std::int64_t, 3> shape{static_cast<std::int64_t>(s.shape[0]),
                                                static_cast<std::int64_t>(s.shape[1]),
                                                static_cast<std::int64_t>(s.shape[2])};
        return execution::Value::tensor(std::span<float>(s.data), shape);
    }

    // On failure only is_f32 changes, and the old shape and data stay in place, so readers must
    // test the flag before using them.
    static void read_state(const execution::Value& v, StateOutput& out) {
        auto flat = tensor_utils::read_f32(v);
        out.is_f32 = flat.has_value();
        if (!flat) return;
        out.shape = std::move(flat->shape);
        out.data = std::move(flat->data);
    }

    execution::Session& session_;
    // Member buffers, so that the memory behind the input tensors lasts through the run and is
    // reused from step to step.
    std::vector<float> frame_;
    std::array<std::int32_t, 1> target_{0};
    std::array<std::int32_t, 1> target_length_{1};
};

}  // namespace

// Greedy search over batch 0 of an encoder output laid out as [batch, features, time]. Tokens,
// frames and durations in the result grow together, so index i in each describes the same token.
// An error at any step discards the tokens found so far.
voxtera::expected<DecodeResult, Error> greedy_decode(const tensor_utils::Array3f& enc, std::size_t vocab_size,
                                                     JointRunner& joint) {
    DecodeResult result;
    // Without this check, vocab_size - 1 below would wrap around to a huge blank id.
    if (vocab_size == 0)
        return voxtera::unexpected(Error::Config("the vocabulary is empty, so there is no blank token"));
    // Token ids reach the joint model as int32, so this bound keeps the cast of previous in the
    // loop from losing bits.
    if (vocab_size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return voxtera::unexpected(
            Error::Model(fmt::format("vocabulary size {} does not fit the model's token type", vocab_size)));
    }
    const std::size_t dims = enc.shape[1];
    // A batch of zero holds no frames.
    const std::size_t frames = enc.shape[0] == 0 ? 0 : enc.shape[2];
    // The blank is by convention the last id of the vocabulary; with 1025 entries it is 1024.
    const std::size_t blank = vocab_size - 1;

    DecoderState state{tensor_utils::Array3f(kStateLayers, 1, kStateWidth),
                       tensor_utils::Array3f(kStateLayers, 1, kStateWidth)};
    // No token has been emitted yet, so blank stands in as the start symbol.
    std::size_t previous = blank;
    // Counts tokens emitted since t last moved, not tokens in total.
    std::int32_t emitted_here = 0;
    std::vector<float> frame(dims);
    JointOutput out;

    std::size_t t = 0;
    while (t < frames) {
        // Gathers one time step into contiguous memory, since the features of a frame are read at
        // a fixed t across the second dimension.
        for (std::size_t d = 0; d < dims; ++d) frame[d] = enc.at(0, d, t);
        if (auto r = joint.run(frame, static_cast<std::int32_t>(previous), state, out); !r)
            return voxtera::unexpected(r.error());

        // Guards against a model that returns fewer scores than the vocabulary has. With no scores
        // at all, k becomes blank and the duration 0, so the loop just steps to the next frame.
        const std::size_t token_count = std::min(vocab_size, out.logits.size());
        const std::size_t k = token_count == 0 ? blank : argmax_last(out.logits.data(), token_count);
        // Scores past the vocabulary rate durations, and the winning index is itself the number of
        // frames to skip. With vocab_size 5 and 10 logits, a peak at index 8 gives duration 3.
        const std::size_t duration = out.logits.size() > vocab_size
                                         ? argmax_last(out.logits.data() + vocab_size, out.logits.size() - vocab_size)
                                         : 0;

        // A blank leaves both states and the previous token untouched, so the next frame is scored
        // in the same context as this one.
        if (k != blank) {
            result.tokens.push_back(k);
            result.frames.push_back(t);
            result.durations.push_back(duration);
            if (auto r = update_state(state.first, out.first, "state_h"); !r) return voxtera::unexpected(r.error());
            if (auto r = update_state(state.second, out.second, "state_c"); !r) return voxtera::unexpected(r.error());
            previous = k;
            ++emitted_here;
        }

        // A positive duration moves on for blanks and tokens alike. It may carry t past the last
        // frame, which simply ends the loop.
        if (duration > 0) {
            t += duration;
            // Without a duration, a token keeps t in place so that the same frame can yield more.
            // A blank, or the tenth token in a row, forces a step of one frame; every pass
            // therefore either advances or uses up one of ten tries.
            emitted_here = 0;
        } else if (k == blank || emitted_here > static_cast<std::int32_t>(kMaxSymbolsPerFrame) - 1) {
            t += 1;
            emitted_here = 0;
        }
    }
    return result;
}

// Fixed names are tried in order, so a full encoder-model.onnx wins over its int8 variant when
// both exist. Only if none is a regular file is the directory scanned.
voxtera::expected<fs::path, Error> ParakeetTDTModel::find_encoder(const fs::path& dir) {
    for (const char* name : {"encoder-model.onnx", "encoder.onnx", "encoder-model.int8.onnx"}) {
        const fs::path p = dir / name;
        if (is_model_file(p)) return p;
    }
    // Any other "encoder*.onnx", the first in name order so the choice never depends on the
    // order the file system lists entries in.
    std::vector<std::string> names;
    std::error_code ec;
    // An unreadable or missing directory sets ec instead of throwing, and the search ends in the
    // error below. A failure partway through the listing keeps the names gathered so far.
    fs::directory_iterator it(dir, ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().string();
            if (text::valid_utf8(name) && name.starts_with("encoder") && name.ends_with(".onnx")) {
                names.push_back(name);
            }
        }
    }
    std::sort(names.begin(), names.end());
    // The file type is checked after sorting, so a directory with a matching name is passed over
    // and the next name gets its turn.
    for (const std::string& name : names) {
        if (is_model_file(dir / name)) return dir / name;
    }
    return voxtera::unexpected(Error::Config(fmt::format("No encoder model found in {}", dir.string())));
}

// Unlike find_encoder this has no directory scan: one of the four names must be present.
voxtera::expected<fs::path, Error> ParakeetTDTModel::find_decoder_joint(const fs::path& dir) {
    for (const char* name :
         {"decoder_joint-model.onnx", "decoder_joint-model.int8.onnx", "decoder_joint.onnx", "decoder-model.onnx"}) {
        const fs::path p = dir / name;
        if (is_model_file(p)) return p;
    }
    return voxtera::unexpected(Error::Config(fmt::format("No decoder_joint model found in {}", dir.string())));
}

voxtera::expected<ParakeetTDTModel, Error> ParakeetTDTModel::from_pretrained(const fs::path& dir,
                                                                             const execution::ModelConfig& config,
                                                                             std::size_t vocab_size) {
    // Both paths and the vocabulary size are checked before any session is opened, so a wrong
    // directory fails before the costly loading begins.
    auto encoder_path = find_encoder(dir);
    if (!encoder_path) return voxtera::unexpected(encoder_path.error());
    auto joint_path = find_decoder_joint(dir);
    if (!joint_path) return voxtera::unexpected(joint_path.error());
    if (vocab_size == 0)
        return voxtera::unexpected(Error::Config(fmt::format("The vocabulary in {} is empty", dir.string())));
    auto encoder = optimized_model::open(encoder_path.value(), config, config.encoder);
    if (!encoder) return voxtera::unexpected(encoder.error());
    auto joint = optimized_model::open(joint_path.value(), config, config.decoder_joint);
    if (!joint) return voxtera::unexpected(joint.error());
    // Asks ONNX Runtime to shrink the CPU arena of device 0 at the end of a run. The options are
    // built once here and passed only by release_run_memory, through encode.
    static constexpr std::array<std::pair<const char*, const char*>, 1> kShrink{
        std::pair{"memory.enable_memory_arena_shrinkage", "cpu:0"}};
    auto shrink = execution::RunOptions::with_entries(kShrink);
    if (!shrink) return voxtera::unexpected(shrink.error());
    ParakeetTDTModel model;
    model.encoder_ = std::move(encoder->session);
    model.decoder_joint_ = std::move(joint->session);
    model.encoder_origin_ = encoder->origin;
    model.decoder_joint_origin_ = joint->origin;
    model.vocab_size_ = vocab_size;
    model.config_ = config;
    model.encoder_path_ = encoder_path.value();
    model.decoder_joint_path_ = joint_path.value();
    model.shrink_options_ = std::move(shrink.value());
    model.shrink_after_frames_ = config.shrink_arena_after_frames;
    model.trim_after_shrink_ = config.trim_after_shrink;
    // Prepacking leaves the unpacked originals with the C library as free heap it keeps.
    if (config.trim_after_load) ::malloc_trim(0);
    return model;
}

// Lists only the models whose session was opened from the model file itself. The job's list is
// empty when neither was.
optimized_model::Job ParakeetTDTModel::optimized_copy_job() const {
    optimized_model::Job job{config_, {}};
    if (encoder_origin_ == optimized_model::Origin::ModelFile) job.models.emplace_back(encoder_path_, config_.encoder);
    if (decoder_joint_origin_ == optimized_model::Origin::ModelFile) {
        job.models.emplace_back(decoder_joint_path_, config_.decoder_joint);
    }
    return job;
}

voxtera::expected<tensor_utils::Array3f, Error> ParakeetTDTModel::run_encoder(const audio::Matrix& features) {
    const std::size_t frames = features.rows;
    const std::size_t bands = features.cols;
    // The loop below indexes by frames and bands alone, so a data size that disagrees would read
    // out of bounds.
    if (features.data.size() != frames * bands) {
        return voxtera::unexpected(
            Error::Model(fmt::format("Failed to reshape encoder input: {} values do not fill {} frames of {} bands",
                                     features.data.size(), frames, bands)));
    }
    // Band-major [1, bands, T].
    std::vector<float> input(frames * bands);
    // Transposes from one row per frame to one row per band. With 3 frames of 2 bands, frame 1
    // band 1 moves from index 1 * 2 + 1 = 3 to 1 * 3 + 1 = 4.
    for (std::size_t t = 0; t < frames; ++t) {
        for (std::size_t b = 0; b < bands; ++b) input[b * frames + t] = features.data[t * bands + b];
    }
    return run_encoder_with(input, bands, frames);
}

// For callers whose data is already laid out band by band: it skips the transposing copy and
// passes the caller's buffer on to the encoder run.
voxtera::expected<tensor_utils::Array3f, Error> ParakeetTDTModel::run_encoder_band_major(std::span<float> features,
                                                                                         std::size_t bands,
                                                                                         std::size_t frames) {
    if (features.size() != frames * bands) {
        return voxtera::unexpected(
            Error::Model(fmt::format("Failed to reshape encoder input: {} values do not fill {} bands of {} frames",
                                     features.size(), bands, frames)));
    }
    return run_encoder_with(features, bands, frames);
}

voxtera::expected<tensor_utils::Array3f, Error> ParakeetTDTModel::run_encoder_with(std::span<float> input,
                                                                                   std::size_t bands,
                                                                                   std::size_t frames) {
    auto encoded = encode(input, bands, frames, false);
    // Set whether or not the run succeeded, since a failed long run may have grown the arena too.
    // The band count is kept so that release_run_memory can build an input of matching height.
    if (frames >= shrink_after_frames_) long_run_bands_ = bands;
    return encoded;
}

// Does nothing unless a long run has happened since the last successful release, so it is cheap to
// call often.
voxtera::expected<void, Error> ParakeetTDTModel::release_run_memory() {
    if (!long_run_bands_) return {};
    // The arena gives back its unused chunks at the end of a run that asks for it. A tenth of a
    // second of silence needs little memory of its own, which it takes from the smallest free
    // chunk, so the large ones go.
    constexpr std::size_t kFrames = 10;
    const std::size_t bands = *long_run_bands_;
    std::vector<float> silence(bands * kFrames, 0.0F);
    // Calls encode directly rather than run_encoder_with, which could set the mark again if the
    // threshold were 10 frames or fewer. The encoded silence is thrown away.
    auto encoded = encode(silence, bands, kFrames, true);
    if (!encoded) return voxtera::unexpected(encoded.error());
    // Cleared only after success; on an error the mark stays and the next call tries again.
    long_run_bands_.reset();
    // The chunks the arena gave back went to the C library, which keeps them unless asked.
    if (trim_after_shrink_) ::malloc_trim(0);
    return {};
}

// The single place where the encoder session runs, for real input and for the shrinking run alike.
// Callers must have checked that input holds bands * frames values.
voxtera::expected<tensor_utils::Array3f, Error> ParakeetTDTModel::encode(std::span<float> input, std::size_t bands,
                                                                         std::size_t frames, bool shrink) {
    // A local that the length tensor is built over, so it has to stay in scope until the run is
    // done.
    std::array<std::int64_t, 1> length{static_cast<std::int64_t>(frames)};
    const std::array<std::int64_t, 3> input_shape{1, static_cast<std::int64_t>(bands),
                                                  static_cast<std::int64_t>(frames)};
    const std::array<std::int64_t, 1> length_shape{1};
    auto signal = execution::Value::tensor(input, input_shape);
    if (!signal) return voxtera::unexpected(signal.error());
    auto length_value = execution::Value::tensor(std::span<std::int64_t>(length), length_shape);
    if (!length_value) return voxtera::unexpected(length_value.error());

    static constexpr std::array<const char*, 2> kInputs{"audio_signal", "length"};
    static constexpr std::array<const char*, 2> kOutputs{"outputs", "encoded_lengths"};
    const std::array<const execution::Value*, 2> inputs{&signal.value(), &length_value.value()};
    // Ordinary runs pass no options and so leave the arena at its grown size, ready for the next
    // input.
    auto outputs = encoder_.run(kInputs, inputs, kOutputs, shrink ? &shrink_options_ : nullptr);
    if (!outputs) return voxtera::unexpected(outputs.error());

    auto encoded = tensor_utils::extract_3d_f32(outputs.value()[0], "encoder output");
    if (!encoded) return voxtera::unexpected(encoded.error());
    // Read to check it is there; decoding always covers every encoder frame.
    auto lengths = tensor_utils::extract_scalar_i64(outputs.value()[1], "encoder lengths");
    if (!lengths) return voxtera::unexpected(lengths.error());
    return encoded;
}

voxtera::expected<DecodeResult, Error> ParakeetTDTModel::decode(const tensor_utils::Array3f& encoder_output) {
    // A new runner, and new states inside greedy_decode, for each call: nothing carries over from
    // one decoded input to the next. The second dimension is the feature count of a frame.
    SessionJointRunner runner(decoder_joint_, encoder_output.shape[1]);
    return greedy_decode(encoder_output, vocab_size_, runner);
}

voxtera::expected<DecodeResult, Error> ParakeetTDTModel::forward(const audio::Matrix& features) {
    auto encoded = run_encoder(features);
    if (!encoded) return voxtera::unexpected(encoded.error());
    return decode(encoded.value());
}

}  // namespace quillon::model_tdt
