/*
 * Turns audio samples into text with timestamps: features, then the encoder, then token decoding,
 * then grouping of the tokens. The first successful transcription also starts a background job
 * that makes optimised copies of the model. That job is started at most once per engine, and
 * finishing, assigning over or destroying the engine waits for it to end.
 */
#include "quillon/parakeet_tdt.hpp"

#include <fmt/format.h>

#include "quillon/timestamps.hpp"
#include "quillon/vocab.hpp"

namespace quillon::parakeet_tdt {

namespace fs = std::filesystem;

voxtera::expected<ParakeetTDT, Error> ParakeetTDT::from_pretrained(const fs::path& dir,
                                                                   std::optional<execution::ModelConfig> config) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        return voxtera::unexpected(Error::Config(fmt::format("TDT model path must be a directory: {}", dir.string())));
    }
    const fs::path vocab_path = dir / "vocab.txt";
    // symlink_status does not follow links, so a vocab.txt that is a dangling link passes here and
    // is left for `from_file` to deal with.
    if (!fs::exists(fs::symlink_status(vocab_path, ec))) {
        return voxtera::unexpected(Error::Config(fmt::format("vocab.txt not found in {}", dir.string())));
    }
    config::PreprocessorConfig preprocessor;
    const execution::ModelConfig model_config = config.value_or(execution::ModelConfig{});
    // The vocabulary comes before the model, which needs its size to load.
    auto vocabulary = vocab::Vocabulary::from_file(vocab_path);
    if (!vocabulary) return voxtera::unexpected(vocabulary.error());
    auto model = model_tdt::ParakeetTDTModel::from_pretrained(dir, model_config, vocabulary->size());
    if (!model) return voxtera::unexpected(model.error());
    // Built from the preprocessor settings before these are moved into the engine below.
    audio::FeatureCache cache = audio::FeatureCache::from_config(preprocessor);
    return ParakeetTDT(std::move(model.value()), decoder_tdt::ParakeetTDTDecoder(std::move(vocabulary.value())),
                       std::move(preprocessor), std::move(cache), dir);
}

voxtera::expected<decoder::TranscriptionResult, Error> ParakeetTDT::transcribe_samples(
    std::vector<float> samples, std::uint32_t sample_rate, std::uint16_t channels,
    std::optional<timestamps::TimestampGrouping> grouping) {
    using Clock = std::chrono::steady_clock;
    StageTimes times;
    auto start = Clock::now();
    // The features land in `scratch_`, which the encoder reads next; `frames` is the count. As the
    // buffer belongs to the engine, calls on one engine must not overlap.
    auto frames = audio::compute_features(samples, sample_rate, channels, preprocessor_, cache_, scratch_);
    if (!frames) return voxtera::unexpected(frames.error());
    auto now = Clock::now();
    times.features = now - start;
    // Each stage starts at the instant the previous one ended, so no time falls between them.
    start = now;
    auto encoded = model_.run_encoder_band_major(scratch_.band_major(), scratch_.bands(), frames.value());
    if (!encoded) return voxtera::unexpected(encoded.error());
    now = Clock::now();
    times.encoder = now - start;
    start = now;
    auto decoded = model_.decode(encoded.value());
    if (!decoded) return voxtera::unexpected(decoded.error());
    decoder::TranscriptionResult decoded_text = decoder_.decode_with_timestamps(
        decoded->tokens, decoded->frames, decoded->durations, preprocessor_.hop_samples, preprocessor_.sample_rate);
    decoder::TranscriptionResult result;
    result.tokens = timestamps::process_timestamps(decoded_text.tokens, grouping);
    // The text is rebuilt from the grouped tokens, not taken from the decoder, so that it matches
    // the tokens returned.
    result.text = timestamps::rebuild_text(result.tokens, grouping);
    times.decoding = Clock::now() - start;
    // Reached only on success: a failed call keeps the previous times and starts no copies.
    last_times_ = times;
    start_optimized_copies();
    return result;
}

void ParakeetTDT::start_optimized_copies() {
    if (copies_started_) return;
    // Set before the job is looked at, so that an empty job is not asked for again at every
    // transcription.
    copies_started_ = true;
    optimized_model::Job job = model_.optimized_copy_job();
    if (job.empty()) return;
    // A failure is reported by the job itself; the engine goes on from the model files.
    // One job, not a loop: it runs to its end, and a stop waits for that.
    copies_ = voxtera::StoppableLoop("model copies", [job = std::move(job)](std::stop_token) { (void)job.run(); });
}

// Starts the job if no transcription has done so yet, then blocks without a time limit until it
// has ended.
void ParakeetTDT::finish_optimized_copies() {
    start_optimized_copies();
    (void)copies_.stop(std::chrono::milliseconds::max());
}

ParakeetTDT::ParakeetTDT(ParakeetTDT&&) noexcept = default;

// This engine's own job is waited for before any member is replaced.
ParakeetTDT& ParakeetTDT::operator=(ParakeetTDT&& other) noexcept {
    if (this != &other) {
        (void)copies_.stop(std::chrono::milliseconds::max());
        model_ = std::move(other.model_);
        decoder_ = std::move(other.decoder_);
        preprocessor_ = std::move(other.preprocessor_);
        cache_ = std::move(other.cache_);
        dir_ = std::move(other.dir_);
        scratch_ = std::move(other.scratch_);
        last_times_ = other.last_times_;
        // Taken over together with the job, so that an engine whose copies were already started
        // does not start them again here.
        copies_started_ = other.copies_started_;
        copies_ = std::move(other.copies_);
    }
    return *this;
}

// Can block for as long as a running job still needs, since the job ignores its stop token.
ParakeetTDT::~ParakeetTDT() { (void)copies_.stop(std::chrono::milliseconds::max()); }

}  // namespace quillon::parakeet_tdt
