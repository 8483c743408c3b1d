#pragma once
// The speech engine: a Parakeet TDT model directory loaded for transcription.
//
// Typical use (one thread at a time per engine):
//
//     auto engine = quillon::parakeet_tdt::ParakeetTDT::from_pretrained(model_dir);
//     if (!engine) return engine.error().display();      // "Config error: ..." etc.
//     auto result = engine->transcribe_file("/tmp/recording.wav");
//     if (!result) return result.error().display();
//     use(result->text);
//
// The directory holds "vocab.txt", an encoder file (e.g. "encoder-model.int8.onnx") and a
// decoder-joint file (e.g. "decoder_joint-model.int8.onnx"). Input must be 16 kHz.

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "quillon/audio.hpp"
#include "quillon/config.hpp"
#include "quillon/decoder_tdt.hpp"
#include "quillon/error.hpp"
#include "quillon/execution.hpp"
#include "quillon/model_tdt.hpp"
#include "quillon/transcriber.hpp"
#include "voxtera/threads.hpp"

namespace quillon::parakeet_tdt {

// How long the stages of one transcription took.
struct StageTimes {
    std::chrono::nanoseconds features{0};
    std::chrono::nanoseconds encoder{0};
    std::chrono::nanoseconds decoding{0};  // the decoding loop and the token text
};

class ParakeetTDT final : public transcriber::Transcriber {
public:
    // Loads the model directory. Error::Config "TDT model path must be a directory: {}",
    // "vocab.txt not found in {}", the vocabulary's and model files' errors, or
    // Error::OnnxRuntime when a session cannot be built. Without a config: 4 intra-op threads,
    // 1 inter-op thread, no hook.
    static voxtera::expected<ParakeetTDT, Error> from_pretrained(
        const std::filesystem::path& dir, std::optional<execution::ModelConfig> config = std::nullopt);

    voxtera::expected<decoder::TranscriptionResult, Error> transcribe_samples(
        std::vector<float> samples, std::uint32_t sample_rate, std::uint16_t channels,
        std::optional<timestamps::TimestampGrouping> grouping) override;

    using transcriber::Transcriber::transcribe_file;

    // The encoder's arena after long runs (`ParakeetTDTModel::release_run_memory`).
    voxtera::expected<void, Error> release_run_memory() override { return model_.release_run_memory(); }

    // The parts, for tools and benchmarks.
    model_tdt::ParakeetTDTModel& model() { return model_; }
    const decoder_tdt::ParakeetTDTDecoder& decoder() const { return decoder_; }
    const config::PreprocessorConfig& preprocessor_config() const { return preprocessor_; }
    const audio::FeatureCache& feature_cache() const { return cache_; }
    const std::filesystem::path& model_dir() const { return dir_; }
    // The stages of the last successful transcription (for the benchmarks).
    const StageTimes& last_stage_times() const { return last_times_; }
    // The feature buffers kept between transcriptions.
    const audio::FeatureScratch& feature_scratch() const { return scratch_; }

    // When a session came from its model file for want of a usable optimised copy, the copies
    // are made on a thread of the engine's own after its first successful transcription (the
    // result is ready by then, so that dictation does not wait for them), and the next load is
    // quicker. The engine waits for that thread when it is dropped.
    //
    // Waits for the copies: starts making them first when they are wanted and not started yet.
    void finish_optimized_copies();

    ParakeetTDT(ParakeetTDT&&) noexcept;
    ParakeetTDT& operator=(ParakeetTDT&&) noexcept;
    ~ParakeetTDT() override;

private:
    ParakeetTDT(model_tdt::ParakeetTDTModel model, decoder_tdt::ParakeetTDTDecoder decoder,
                config::PreprocessorConfig preprocessor, audio::FeatureCache cache, std::filesystem::path dir)
        : model_(std::move(model)),
          decoder_(std::move(decoder)),
          preprocessor_(std::move(preprocessor)),
          cache_(std::move(cache)),
          dir_(std::move(dir)) {}

    void start_optimized_copies();

    model_tdt::ParakeetTDTModel model_;
    decoder_tdt::ParakeetTDTDecoder decoder_;
    config::PreprocessorConfig preprocessor_;
    audio::FeatureCache cache_;
    std::filesystem::path dir_;
    audio::FeatureScratch scratch_;
    StageTimes last_times_;
    bool copies_started_ = false;
    voxtera::StoppableLoop copies_;
};

}  // namespace quillon::parakeet_tdt
