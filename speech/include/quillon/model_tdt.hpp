#pragma once
// The TDT model pair (encoder and decoder-joint) and greedy decoding.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "quillon/audio.hpp"
#include "quillon/error.hpp"
#include "quillon/execution.hpp"
#include "quillon/optimized_model.hpp"
#include "quillon/tensor_utils.hpp"

namespace quillon::model_tdt {

// The decoded tokens in emission order: id, encoder frame and predicted duration of each.
struct DecodeResult {
    std::vector<std::size_t> tokens;
    std::vector<std::size_t> frames;
    std::vector<std::size_t> durations;
};

// The prediction network's two state tensors, [2, 1, 640] for the real model.
struct DecoderState {
    tensor_utils::Array3f first;
    tensor_utils::Array3f second;
};

// One decoder-joint output state as returned by a run: `is_f32` false means the output could
// not be read as a 32-bit float tensor (the state is then kept as it was).
struct StateOutput {
    bool is_f32 = false;
    std::vector<std::int64_t> shape;
    std::vector<float> data;
};

// What one decoder-joint run gives: the flat logits (vocab_size token logits followed by the
// duration logits) and the two next states.
struct JointOutput {
    std::vector<float> logits;
    StateOutput first;
    StateOutput second;
};

// One decoder-joint step: the encoder frame (D values), the previous token and the current
// states in, logits and next states out. The ONNX Runtime session is one implementation;
// benchmarks and tests may bring others.
class JointRunner {
public:
    virtual ~JointRunner() = default;
    virtual voxtera::expected<void, Error> run(std::span<const float> frame, std::int32_t previous_token,
                                               DecoderState& state, JointOutput& out) = 0;
};

// TDT greedy decoding over all T' frames of an encoder output [1, D, T']: blank is
// vocab_size - 1, ties go to the highest index, at most 10 tokens per frame while the
// predicted durations stay 0.
voxtera::expected<DecodeResult, Error> greedy_decode(const tensor_utils::Array3f& encoder_output,
                                                     std::size_t vocab_size, JointRunner& joint);

class ParakeetTDTModel {
public:
    // Finds both model files in `dir` and opens a session for each.
    static voxtera::expected<ParakeetTDTModel, Error> from_pretrained(const std::filesystem::path& dir,
                                                                      const execution::ModelConfig& config,
                                                                      std::size_t vocab_size);
    // "encoder-model.onnx", "encoder.onnx", "encoder-model.int8.onnx", else the first regular
    // file (in sorted name order) named "encoder*.onnx". Error::Config
    // "No encoder model found in {}".
    static voxtera::expected<std::filesystem::path, Error> find_encoder(const std::filesystem::path& dir);
    // "decoder_joint-model.onnx", "decoder_joint-model.int8.onnx", "decoder_joint.onnx",
    // "decoder-model.onnx". Error::Config "No decoder_joint model found in {}".
    static voxtera::expected<std::filesystem::path, Error> find_decoder_joint(const std::filesystem::path& dir);

    // Features (T rows by 128 bands) to decoded tokens.
    voxtera::expected<DecodeResult, Error> forward(const audio::Matrix& features);

    // The two halves of `forward`, for tools that time them separately.
    voxtera::expected<tensor_utils::Array3f, Error> run_encoder(const audio::Matrix& features);
    // The encoder on band-major features (`bands` rows of `frames` values), its own layout, so
    // nothing is transposed or copied on the way in.
    voxtera::expected<tensor_utils::Array3f, Error> run_encoder_band_major(std::span<float> features, std::size_t bands,
                                                                           std::size_t frames);
    voxtera::expected<DecodeResult, Error> decode(const tensor_utils::Array3f& encoder_output);

    // Gives back the memory the encoder's arena kept from runs over at least
    // `shrink_arena_after_frames` frames since the last release (a short run on silence that
    // shrinks the arena when it ends), then hands it to the system. Nothing to do (no such run)
    // costs nothing. Changes no later result.
    voxtera::expected<void, Error> release_run_memory();
    // Whether a run since the last release left memory that `release_run_memory` gives back.
    bool holds_run_memory() const { return long_run_bands_.has_value(); }

    std::size_t vocab_size() const { return vocab_size_; }

    // How each session was opened.
    optimized_model::Origin encoder_origin() const { return encoder_origin_; }
    optimized_model::Origin decoder_joint_origin() const { return decoder_joint_origin_; }
    // The optimised copies wanted: those of the sessions that came from their model file for
    // want of a usable copy (the sessions in use stay as they are).
    optimized_model::Job optimized_copy_job() const;

private:
    voxtera::expected<tensor_utils::Array3f, Error> run_encoder_with(std::span<float> input, std::size_t bands,
                                                                     std::size_t frames);
    voxtera::expected<tensor_utils::Array3f, Error> encode(std::span<float> input, std::size_t bands,
                                                           std::size_t frames, bool shrink);

    execution::Session encoder_;
    execution::Session decoder_joint_;
    std::size_t vocab_size_ = 0;
    execution::ModelConfig config_;
    std::filesystem::path encoder_path_;
    std::filesystem::path decoder_joint_path_;
    optimized_model::Origin encoder_origin_ = optimized_model::Origin::NoCopy;
    optimized_model::Origin decoder_joint_origin_ = optimized_model::Origin::NoCopy;
    // Encoder runs over at least shrink_after_frames_ feature frames leave memory for
    // release_run_memory; the bands of the last such run shape its short run.
    execution::RunOptions shrink_options_;
    std::size_t shrink_after_frames_ = 0;
    bool trim_after_shrink_ = true;
    std::optional<std::size_t> long_run_bands_;
};

}  // namespace quillon::model_tdt
