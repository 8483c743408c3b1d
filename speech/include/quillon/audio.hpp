#pragma once
// Log-mel feature extraction and the engine's WAV reader.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "quillon/config.hpp"
#include "quillon/error.hpp"

namespace quillon::audio {

// A dense row-major 32-bit float matrix.
struct Matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<float> data;  // rows * cols values, row after row

    Matrix() = default;
    Matrix(std::size_t r, std::size_t c) : rows(r), cols(c), data(r * c, 0.0f) {}
    float& at(std::size_t r, std::size_t c) { return data[r * cols + c]; }
    float at(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
    const float* row(std::size_t r) const { return data.data() + r * cols; }
};

// A forward real-input discrete Fourier transform of one length, planned once and usable from
// any thread (each call brings its own buffers).
class FftPlan {
public:
    explicit FftPlan(std::size_t size);
    ~FftPlan();
    FftPlan(const FftPlan&) = delete;
    FftPlan& operator=(const FftPlan&) = delete;

    std::size_t size() const { return size_; }
    // Transforms `size()` real values into `size()/2 + 1` complex bins stored as interleaved
    // (re, im) pairs. Both buffers must come from `alloc_real` / `alloc_complex`.
    void execute(float* in, float* out_interleaved) const;
    // Whether planning succeeded (it does for any positive size).
    bool valid() const { return plan_ != nullptr; }

    struct Free {
        void operator()(float* p) const;
    };
    using Buffer = std::unique_ptr<float[], Free>;
    Buffer alloc_real() const;
    Buffer alloc_complex() const;

private:
    std::size_t size_;
    void* plan_ = nullptr;
};

// What does not change between transcriptions: the mel filterbank (mel_bins rows by
// fft_size/2 + 1 columns) and the transform plan.
struct FeatureCache {
    Matrix filterbank;
    std::shared_ptr<const FftPlan> fft;

    static FeatureCache from_config(const config::PreprocessorConfig& config);
};

// The buffers of the feature pipeline, kept from one call to the next. A loaded engine owns one
// and hands it to every transcription: once the buffers have grown to the longest recording
// seen, a call neither allocates nor touches fresh memory. Grows, never shrinks; released with
// its owner. One thread at a time.
class FeatureScratch {
public:
    FeatureScratch() = default;
    FeatureScratch(FeatureScratch&&) = default;
    FeatureScratch& operator=(FeatureScratch&&) = default;

    // The features of the last call, band-major: `bands()` rows of `frames()` values.
    std::span<float> band_major() { return {features_.data(), bands_ * frames_}; }
    std::size_t bands() const { return bands_; }
    std::size_t frames() const { return frames_; }
    // Bytes held by the buffers (for the benchmarks).
    std::size_t capacity_bytes() const;

private:
    friend voxtera::expected<std::size_t, Error> compute_features(std::span<const float> samples,
                                                                  std::uint32_t sample_rate, std::uint16_t channels,
                                                                  const config::PreprocessorConfig& config,
                                                                  const FeatureCache& cache, FeatureScratch& scratch);

    std::vector<float> signal_;    // the mono, pre-emphasised signal
    std::vector<float> features_;  // bands x frames, band-major
    std::vector<float> block_;     // the power of one block of frames, bins x block
    std::vector<float> window_;
    FftPlan::Buffer frame_;  // the transform's buffers, for transforms of transform_size_
    FftPlan::Buffer spectrum_;
    std::size_t transform_size_ = 0;
    std::size_t bands_ = 0;
    std::size_t frames_ = 0;
};

// Slaney mel filterbank with Slaney area normalisation from 0 Hz to sample_rate / 2.
Matrix create_mel_filterbank(std::size_t fft_size, std::size_t mel_bins, std::size_t sample_rate);

// y[0] = x[0], y[i] = x[i] - coefficient * x[i-1].
std::vector<float> apply_preemphasis(const std::vector<float>& samples, float coefficient);

// Power spectrogram, fft_size/2 + 1 rows (bins) by T columns (frames), T = n / hop + 1.
voxtera::expected<Matrix, Error> stft_with_plan(const std::vector<float>& samples, const FftPlan& fft,
                                                std::size_t fft_size, std::size_t hop_samples,
                                                std::size_t window_samples);

// Mel projection of a power spectrogram followed by the log guard: ln(filterbank x power +
// 2^-24), mel_bins rows (bands) by T columns (frames), not yet normalised.
Matrix log_mel(const Matrix& power, const Matrix& filterbank);

// The normalised log-mel features, T rows (frames) by mel_bins columns (bands).
// A convenience over `compute_features` with buffers of its own.
voxtera::expected<Matrix, Error> extract_features_with_cache(std::vector<float> samples, std::uint32_t sample_rate,
                                                             std::uint16_t channels,
                                                             const config::PreprocessorConfig& config,
                                                             const FeatureCache& cache);

// The same features written band-major into `scratch` (mel_bins rows of T values, bit for bit
// the transpose of what extract_features_with_cache gives); returns T.
voxtera::expected<std::size_t, Error> compute_features(std::span<const float> samples, std::uint32_t sample_rate,
                                                       std::uint16_t channels, const config::PreprocessorConfig& config,
                                                       const FeatureCache& cache, FeatureScratch& scratch);

// The engine's WAV reader: a RIFF/WAVE file (PCM 8/16/24/32-bit integer or 32-bit float, plain
// or extensible format) read into 32-bit float samples. Integer samples are brought to 16 bits
// and multiplied by 2^-15; float samples are kept as stored. An open or header failure is an
// Error::Audio with the reader's message; a failure while reading the samples is an
// Error::Audio "Failed to read int samples: {}" or "Failed to read float samples: {}".
struct WavSamples {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};
voxtera::expected<WavSamples, Error> read_wav_samples(const std::filesystem::path& path);

}  // namespace quillon::audio
