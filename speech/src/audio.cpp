/*
 * Turns recorded sound into the normalised log-mel features of a speech model, and reads WAV files
 * into float samples. compute_features runs the whole path: mono down-mix, pre-emphasis, windowed
 * power spectra, mel projection with a logarithm, then per-band normalisation. Its results stay
 * band by band in the caller's FeatureScratch, and extract_features_with_cache turns them into a
 * matrix with one row per frame. stft_with_plan and log_mel run single stages through the same
 * helpers. The filterbank and transform plan come ready-made from a FeatureCache, while FFTW's
 * planner is guarded by one process-wide mutex.
 */
#include "quillon/audio.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace quillon::audio {

namespace {

// FFTW's planner is not thread-safe; executing a plan is.
std::mutex& planner_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Transform plan

FftPlan::FftPlan(std::size_t size) : size_(size) {
    if (size == 0) return;
    Buffer in = alloc_real();
    Buffer out = alloc_complex();
    // Held until the constructor returns, so two threads loading engines at once never plan
    // together.
    std::lock_guard lock(planner_mutex());
    // FFTW_ESTIMATE chooses a plan without timing trial transforms. The plan outlives these two
    // buffers, which are freed on return, so execute has to name its own arrays on each call.
    plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(size), in.get(), reinterpret_cast<fftwf_complex*>(out.get()),
                                  FFTW_ESTIMATE);
}

FftPlan::~FftPlan() {
    if (plan_ == nullptr) return;
    // Destroying a plan touches the planner's shared state too, so it takes the same lock as
    // making one.
    std::lock_guard lock(planner_mutex());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
}

// Memory from FFTW's allocators has to go back through fftwf_free; delete or free would not match
// its aligned allocation.
void FftPlan::Free::operator()(float* p) const { fftwf_free(p); }

// FFTW's allocator gives the alignment the plan was made for, which later executions on other
// arrays must match.
FftPlan::Buffer FftPlan::alloc_real() const { return Buffer(fftwf_alloc_real(size_ == 0 ? 1 : size_)); }

// A real transform of N points has N / 2 + 1 distinct complex values, held here as pairs of
// floats: 512 points give 257 values, or 514 floats.
FftPlan::Buffer FftPlan::alloc_complex() const {
    return Buffer(reinterpret_cast<float*>(fftwf_alloc_complex(size_ / 2 + 1)));
}

// Runs the plan on arrays other than those it was made with. FFTW allows this only when they are
// as aligned as the originals and, as there, input and output are separate, so pass buffers from
// alloc_real and alloc_complex. Threads may share a plan if each brings its own buffers.
void FftPlan::execute(float* in, float* out_interleaved) const {
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), in, reinterpret_cast<fftwf_complex*>(out_interleaved));
}

// ---------------------------------------------------------------------------------------------
// Mel filterbank

namespace {

constexpr double kLinearStep = 200.0 / 3.0;       // Hz per mel below 1 kHz
constexpr double kLogStep = 0.06875177742094912;  // ln(6.4) / 27
constexpr double kMinLogHz = 1000.0;
const double kMinLogMel = kMinLogHz / kLinearStep;  // 14.999999999999998

// Linear below 1 kHz and logarithmic above, the two pieces meeting at about 15 mel: 500 Hz gives
// 7.5 and 6400 Hz gives 15 + 27 = 42.
double hz_to_mel(double hz) {
    if (hz < kMinLogHz) return hz / kLinearStep;
    return kMinLogMel + std::log(hz / kMinLogHz) / kLogStep;
}

double mel_to_hz(double mel) {
    // The switch point is the same constant hz_to_mel adds, so the two functions change branch at
    // the same place and stay inverse to each other.
    if (mel < kMinLogMel) return mel * kLinearStep;
    return kMinLogHz * std::exp((mel - kMinLogMel) * kLogStep);
}

}  // namespace

// Builds one triangular filter per row over the FFT bins. The mel_bins + 2 edges are evenly spaced
// in mel; filter j rises from edge j to edge j + 1 and falls to edge j + 2, so neighbouring
// filters overlap by half.
Matrix create_mel_filterbank(std::size_t fft_size, std::size_t mel_bins, std::size_t sample_rate) {
    const std::size_t bins = fft_size / 2 + 1;
    Matrix fb(mel_bins, bins);
    // Leaves before the bin frequencies are worked out, which divides by fft_size.
    if (mel_bins == 0 || fft_size == 0) return fb;

    const double mel_min = hz_to_mel(0.0);
    const double mel_max = hz_to_mel(static_cast<double>(sample_rate) / 2.0);
    std::vector<double> hz(mel_bins + 2);
    for (std::size_t i = 0; i < hz.size(); ++i) {
        const double m = mel_min + (mel_max - mel_min) * static_cast<double>(i) / static_cast<double>(mel_bins + 1);
        hz[i] = mel_to_hz(m);
    }
    std::vector<double> diff(mel_bins + 1);
    for (std::size_t i = 0; i + 1 < hz.size(); ++i) diff[i] = hz[i + 1] - hz[i];

    for (std::size_t j = 0; j < mel_bins; ++j) {
        // Scales each triangle to an area of about 1 over frequency, so wide high bands do not
        // outweigh narrow low ones: edges 200 Hz apart give 2 / 200 = 0.01.
        const float enorm = static_cast<float>(2.0 / (hz[j + 2] - hz[j]));
        for (std::size_t k = 0; k < bins; ++k) {
            // Centre frequency of bin k: at 16000 Hz with 512 points, bin 1 is 31.25 Hz and the
            // last, bin 256, is 8000 Hz.
            const double f = static_cast<double>(sample_rate) * static_cast<double>(k) / static_cast<double>(fft_size);
            const double lower = (f - hz[j]) / diff[j];
            const double upper = (hz[j + 2] - f) / diff[j + 1];
            // The smaller of the two slopes draws the triangle and the clamp removes what lies
            // outside it. With edges 100, 200 and 300 Hz, 150 Hz gives min(0.5, 1.5) = 0.5, and
            // 350 Hz gives min(2.5, -0.5), clamped to 0.
            const float w = static_cast<float>(std::max(0.0, std::min(lower, upper)));
            fb.at(j, k) = w * enorm;
        }
    }
    return fb;
}

// Computes once what depends only on the FFT size, band count and sample rate. Use the cache with
// the same config: compute_features checks the sizes again, but a filterbank for another sample
// rate has the same shape and would pass. Copies of the cache share one plan.
FeatureCache FeatureCache::from_config(const config::PreprocessorConfig& config) {
    FeatureCache cache;
    cache.filterbank = create_mel_filterbank(config.fft_size, config.mel_bins, config.sample_rate);
    cache.fft = std::make_shared<const FftPlan>(config.fft_size);
    return cache;
}

// ---------------------------------------------------------------------------------------------
// Feature pipeline

namespace {

// Keeps the logarithm finite for silence: a band with no energy becomes ln(2^-24), about -16.64.
constexpr float kLogGuard = 5.9604645e-8f;  // 2^-24
// Frames transformed and projected together: their power (257 x 64 values) stays in the cache.
constexpr std::size_t kBlockFrames = 64;

// Symmetric Hann window, single precision.
void hann_window(std::vector<float>& window, std::size_t size) {
    window.resize(size);
    // Dividing by size - 1 makes both ends zero: five points give 0, 0.5, 1, 0.5, 0.
    const float denom = static_cast<float>(size) - 1.0f;
    for (std::size_t i = 0; i < size; ++i) {
        window[i] = 0.5f - 0.5f * std::cos(static_cast<float>(i) * 6.2831855f / denom);
    }
}

voxtera::expected<void, Error> check_transform(const FftPlan& fft, std::size_t fft_size, std::size_t hop_samples,
                                               std::size_t window_samples) {
    // These conditions protect the helpers below: frame_count divides by the hop, and frame_power
    // writes up to a window's length into a buffer of fft_size values. The plan's own size must
    // agree because frame_power takes its length from the plan.
    if (!fft.valid() || fft.size() != fft_size || hop_samples == 0 || window_samples > fft_size) {
        return voxtera::unexpected(
            Error::Audio(fmt::format("FFT failed: no usable plan for a {}-point transform with hop {} and window {}",
                                     fft_size, hop_samples, window_samples)));
    }
    return {};
}

// T = n / hop + 1 for a signal extended by fft_size / 2 zeros on both sides.
std::size_t frame_count(std::size_t n, std::size_t fft_size, std::size_t hop_samples) {
    // For an even fft_size the padding cancels out and leaves n / hop + 1: 16000 samples with hop
    // 160 give 101 frames, and an empty signal gives one. Adding before subtracting keeps the
    // unsigned sum from wrapping when the signal is shorter than the transform.
    return (n + 2 * (fft_size / 2) - fft_size) / hop_samples + 1;
}

// The power spectrum of transform frame k: fft_size / 2 + 1 values written `stride` apart.
// `frame` and `spectrum` are the plan's buffers.
void frame_power(std::span<const float> samples, std::size_t k, const FftPlan& fft, std::size_t hop_samples,
                 const std::vector<float>& window, float* frame, float* spectrum, float* out, std::size_t stride) {
    const std::size_t fft_size = fft.size();
    const std::size_t pad = fft_size / 2;
    const std::size_t n = samples.size();
    // The whole frame is cleared because the loop below fills only the part where window and input
    // overlap; the rest would still hold the previous frame.
    std::memset(frame, 0, fft_size * sizeof(float));
    // Window point i covers extended sample k * hop + i, i.e. input sample k * hop + i - pad;
    // outside the input the extension is zero.
    const std::size_t first = k * hop_samples;  // in extended coordinates
    // Skips window points that fall in the leading padding. With 512 points and a 400-point
    // window, frame 0 starts at i = 256 and reads samples 0 to 143.
    const std::size_t lo = first < pad ? pad - first : 0;
    // The comparison comes before the subtraction so that a frame starting past the input gives 0,
    // and an empty loop, rather than a wrapped huge count.
    const std::size_t hi = std::min(window.size(), pad + n > first ? pad + n - first : 0);
    for (std::size_t i = lo; i < hi; ++i) frame[i] = samples[first + i - pad] * window[i];
    fft.execute(frame, spectrum);
    const std::size_t bins = fft_size / 2 + 1;
    for (std::size_t m = 0; m < bins; ++m) {
        const float re = spectrum[2 * m];
        const float im = spectrum[2 * m + 1];
        out[m * stride] = re * re + im * im;
    }
}

// Mel projection and log guard of `count` frames: power row m starts at power + m *
// power_stride, mel row j at mel + j * mel_stride and must hold zeros. Zero weights add
// nothing, so they are skipped.
void project_log(const float* power, std::size_t power_stride, std::size_t bins, std::size_t count,
                 const Matrix& filterbank, float* mel, std::size_t mel_stride) {
    // log_mel passes its matrices on without comparing shapes, so bins that only one of them has
    // are ignored here.
    bins = std::min(bins, filterbank.cols);
    for (std::size_t j = 0; j < filterbank.rows; ++j) {
        float* out = mel + j * mel_stride;
        for (std::size_t m = 0; m < bins; ++m) {
            const float w = filterbank.at(j, m);
            if (w == 0.0f) continue;
            const float* in = power + m * power_stride;
            for (std::size_t t = 0; t < count; ++t) out[t] += w * in[t];
        }
        // Taken only once every bin has been added to this band, since the logarithm applies to
        // the band's total energy.
        for (std::size_t t = 0; t < count; ++t) out[t] = std::log(out[t] + kLogGuard);
    }
}

// Per-band normalisation over contiguous frames, unbiased variance, epsilon on the standard
// deviation. A single frame stays unnormalised.
void normalise_bands(float* mel, std::size_t bands, std::size_t frames) {
    // One frame would make the variance divisor below zero.
    if (frames < 2) return;
    const float count = static_cast<float>(frames);
    const float dof = static_cast<float>(frames - 1);
    for (std::size_t j = 0; j < bands; ++j) {
        float* x = mel + j * frames;
        float sum = 0.0f;
        for (std::size_t t = 0; t < frames; ++t) sum += x[t];
        const float mean = sum / count;
        float sq = 0.0f;
        for (std::size_t t = 0; t < frames; ++t) {
            const float d = x[t] - mean;
            sq += d * d;
        }
        // The epsilon lets a constant band come out as zeros instead of 0 / 0. Two frames of 1 and
        // 3 have mean 2 and variance 2 / 1, and become about -0.707 and 0.707.
        const float stddev = std::sqrt(sq / dof) + 1e-5f;
        for (std::size_t t = 0; t < frames; ++t) x[t] = (x[t] - mean) / stddev;
    }
}

// Grows `v` to at least `n` values; what is there already is left as it is.
void reserve_values(std::vector<float>& v, std::size_t n) {
    // Never shrinks, so a buffer can be longer than the current run needs: callers must go by
    // their own counts, not v.size(), and take pointers only after this call, as growing may move
    // the data.
    if (v.size() < n) v.resize(n);
}

}  // namespace

// Writes to a new array, so it can run forwards and still read unmodified neighbours. The first
// sample has no predecessor and is kept: 1, 1, 1 with coefficient 0.97 gives 1, 0.03, 0.03.
std::vector<float> apply_preemphasis(const std::vector<float>& samples, float coefficient) {
    std::vector<float> out(samples.size());
    if (samples.empty()) return out;
    out[0] = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) out[i] = samples[i] - coefficient * samples[i - 1];
    return out;
}

voxtera::expected<Matrix, Error> stft_with_plan(const std::vector<float>& samples, const FftPlan& fft,
                                                std::size_t fft_size, std::size_t hop_samples,
                                                std::size_t window_samples) {
    if (auto ok = check_transform(fft, fft_size, hop_samples, window_samples); !ok)
        return voxtera::unexpected(ok.error());
    const std::size_t frames = frame_count(samples.size(), fft_size, hop_samples);
    std::vector<float> window;
    hann_window(window, window_samples);
    Matrix power(fft_size / 2 + 1, frames);
    FftPlan::Buffer frame = fft.alloc_real();
    FftPlan::Buffer spectrum = fft.alloc_complex();
    for (std::size_t k = 0; k < frames; ++k) {
        // Each frame fills one column: it starts at column k and steps a full row of `frames`
        // values from bin to bin.
        frame_power(samples, k, fft, hop_samples, window, frame.get(), spectrum.get(), power.data.data() + k, frames);
    }
    return power;
}

Matrix log_mel(const Matrix& power, const Matrix& filterbank) {
    Matrix mel(filterbank.rows, power.cols);
    // project_log adds into its output, so this depends on a new Matrix being filled with zeros.
    project_log(power.data.data(), power.cols, power.rows, power.cols, filterbank, mel.data.data(), power.cols);
    return mel;
}

std::size_t FeatureScratch::capacity_bytes() const {
    // Counts reserved rather than used space, as the vectors keep their longest run's memory. The
    // two FFTW buffers are not included.
    return (signal_.capacity() + features_.capacity() + block_.capacity() + window_.capacity()) * sizeof(float);
}

// Returns the frame count and leaves the features in scratch, band j starting at j * frames, until
// the next call overwrites them. Calls running at the same time need a scratch each, but can share
// the cache. On an error the features, band count and frame count of the previous run stay as they
// were.
voxtera::expected<std::size_t, Error> compute_features(std::span<const float> samples, std::uint32_t sample_rate,
                                                       std::uint16_t channels, const config::PreprocessorConfig& config,
                                                       const FeatureCache& cache, FeatureScratch& scratch) {
    if (sample_rate != config.sample_rate) {
        return voxtera::unexpected(Error::Audio(
            fmt::format("Audio sample rate {} doesn't match expected {}. Please resample your audio first.",
                        sample_rate, config.sample_rate)));
    }

    // The mono signal, down-mixed when there are several channels, then pre-emphasised: every
    // step sees the previous input sample, so the signal is worked from the end.
    const std::size_t c = channels > 1 ? channels : 1;
    // Rounds up, so an incomplete last group still gives a sample: 5 values in 2 channels make 3.
    const std::size_t n = (samples.size() + c - 1) / c;
    reserve_values(scratch.signal_, n);
    float* signal = scratch.signal_.data();
    if (c > 1) {
        for (std::size_t g = 0; g < n; ++g) {
            float sum = 0.0f;
            for (std::size_t i = g * c; i < std::min(samples.size(), (g + 1) * c); ++i) sum += samples[i];
            // Divides by the full channel count even for an incomplete last group, so its missing
            // channels count as silence.
            signal[g] = sum / static_cast<float>(c);
        }
    } else if (n > 0) {
        std::copy(samples.begin(), samples.end(), signal);
    }
    // Visits n - 1 down to 1 and leaves sample 0 alone; with n of 0 or 1 the body never runs.
    for (std::size_t i = n; i-- > 1;) signal[i] = signal[i] - config.preemphasis * signal[i - 1];
    const std::span<const float> emphasised(signal, n);

    if (!cache.fft) return voxtera::unexpected(Error::Audio("FFT failed: the feature cache has no transform plan"));
    const FftPlan& fft = *cache.fft;
    if (auto ok = check_transform(fft, config.fft_size, config.hop_samples, config.window_samples); !ok) {
        return voxtera::unexpected(ok.error());
    }
    const std::size_t bins = config.fft_size / 2 + 1;
    const std::size_t bands = config.mel_bins;
    const Matrix& fb = cache.filterbank;
    // project_log writes one row per filterbank row while features_ is sized from the config's
    // bands, so extra rows would run past its end.
    if (fb.rows != bands || fb.cols != bins) {
        return voxtera::unexpected(
            Error::Audio(fmt::format("mel filterbank is {}x{}, expected {}x{}", fb.rows, fb.cols, bands, bins)));
    }

    const std::size_t frames = frame_count(n, config.fft_size, config.hop_samples);
    // The window depends on its length alone, so it is kept between runs until that changes.
    if (scratch.window_.size() != config.window_samples) hann_window(scratch.window_, config.window_samples);
    // frame_power clears and fills as many values as the plan has points, so buffers made for
    // another size cannot be kept.
    if (!scratch.frame_ || scratch.transform_size_ != fft.size()) {
        scratch.frame_ = fft.alloc_real();
        scratch.spectrum_ = fft.alloc_complex();
        scratch.transform_size_ = fft.size();
    }
    reserve_values(scratch.block_, bins * kBlockFrames);
    reserve_values(scratch.features_, bands * frames);
    scratch.bands_ = bands;
    scratch.frames_ = frames;
    float* mel = scratch.features_.data();
    float* block = scratch.block_.data();

    // Frames a block at a time: transform into the block, then project onto the mel rows.
    for (std::size_t start = 0; start < frames; start += kBlockFrames) {
        // The last block may be shorter: 101 frames are done as 64 and 37. The count also serves
        // as the block's row stride, so its rows stay packed.
        const std::size_t count = std::min(kBlockFrames, frames - start);
        for (std::size_t k = 0; k < count; ++k) {
            frame_power(emphasised, start + k, fft, config.hop_samples, scratch.window_, scratch.frame_.get(),
                        scratch.spectrum_.get(), block + k, count);
        }
        // features_ still holds values of earlier runs and project_log adds to what it finds, so
        // this block's columns are cleared first.
        for (std::size_t j = 0; j < bands; ++j) std::fill_n(mel + j * frames + start, count, 0.0f);
        project_log(block, count, bins, count, fb, mel + start, frames);
    }
    // Waits for all blocks because each band's mean and deviation cover the whole recording.
    normalise_bands(mel, bands, frames);
    return frames;
}

// One-off form of compute_features, with buffers that last for this call only. The result is
// transposed: rows are frames and columns are bands.
voxtera::expected<Matrix, Error> extract_features_with_cache(std::vector<float> samples, std::uint32_t sample_rate,
                                                             std::uint16_t channels,
                                                             const config::PreprocessorConfig& config,
                                                             const FeatureCache& cache) {
    FeatureScratch scratch;
    auto frames = compute_features(samples, sample_rate, channels, config, cache, scratch);
    if (!frames) return voxtera::unexpected(frames.error());
    const std::size_t bands = scratch.bands();
    const std::span<const float> mel = scratch.band_major();
    Matrix features(frames.value(), bands);
    for (std::size_t j = 0; j < bands; ++j) {
        const float* src = mel.data() + j * frames.value();
        for (std::size_t t = 0; t < frames.value(); ++t) features.data[t * bands + j] = src[t];
    }
    return features;
}

// ---------------------------------------------------------------------------------------------
// WAV reader

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
    // Each byte is widened before its shift; as a plain int, a top byte of 128 or more would be
    // shifted into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// Walks the chunks in file order and returns at the first data chunk, so anything after it is not
// read. Integer samples of every width are reduced to 16 bits before scaling; float samples are
// kept as stored.
voxtera::expected<WavSamples, Error> read_wav_samples(const std::filesystem::path& path) {
    std::error_code ec;
    // Opening a directory as a stream can succeed on Linux and fail only on reading, so it is
    // caught here to give the proper system error. A failure of this test itself is ignored,
    // leaving the open below to report it.
    if (std::filesystem::is_directory(path, ec)) {
        return voxtera::unexpected(Error::Audio(fmt::format("{} (os error {})", std::strerror(EISDIR), EISDIR)));
    }
    // Cleared so that an older error is not reported as this one; if the failed open sets nothing,
    // ENOENT stands in.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int err = errno;
        const int code = err ? err : ENOENT;
        return voxtera::unexpected(Error::Audio(fmt::format("{} (os error {})", std::strerror(code), code)));
    }
    in.seekg(0, std::ios::end);
    const auto end_pos = in.tellg();
    // A failed tellg gives -1, which becomes a size of 0 instead of wrapping to a huge one.
    const std::uint64_t file_size = end_pos > 0 ? static_cast<std::uint64_t>(end_pos) : 0;
    in.seekg(0, std::ios::beg);
    auto read_exact = [&](void* buf, std::size_t n) {
        in.read(static_cast<char*>(buf), static_cast<std::streamsize>(n));
        return static_cast<std::size_t>(in.gcount()) == n;
    };

    unsigned char riff[12];
    // The RIFF size in bytes 4 to 7 is not used; limits come from the chunk sizes and the real
    // file length.
    if (!read_exact(riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
        return voxtera::unexpected(Error::Audio("not a WAV file: no RIFF/WAVE header"));
    }

    bool have_fmt = false;
    std::uint16_t format = 0, channels = 0, bits = 0, block_align = 0;
    std::uint32_t rate = 0;
    for (;;) {
        unsigned char head[8];
        if (!read_exact(head, sizeof head)) {
            return voxtera::unexpected(
                Error::Audio(have_fmt ? "WAV file has no data chunk" : "WAV file has no fmt chunk"));
        }
        const std::uint32_t size = le32(head + 4);
        if (std::memcmp(head, "fmt ", 4) == 0) {
            // At least 16 bytes are needed for the fields read below, and the upper limit stops a
            // damaged size from causing a huge allocation.
            if (size < 16 || size > 4096) return voxtera::unexpected(Error::Audio("WAV fmt chunk has an invalid size"));
            std::vector<unsigned char> f(size);
            if (!read_exact(f.data(), size)) return voxtera::unexpected(Error::Audio("WAV fmt chunk is truncated"));
            // Chunks are padded to an even length and the padding byte is not part of the size.
            if (size & 1u) in.ignore(1);
            format = le16(f.data());
            channels = le16(f.data() + 2);
            rate = le32(f.data() + 4);
            block_align = le16(f.data() + 12);
            bits = le16(f.data() + 14);
            if (format == kFormatExtensible) {
                if (size < 40) return voxtera::unexpected(Error::Audio("WAV extensible fmt chunk is too short"));
                format = le16(f.data() + 24);  // first two bytes of the sub-format GUID
            }
            have_fmt = true;
            continue;
        }
        if (std::memcmp(head, "data", 4) == 0) {
            if (!have_fmt) return voxtera::unexpected(Error::Audio("WAV data chunk comes before the fmt chunk"));
            const bool is_int = format == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
            const bool is_float = format == kFormatFloat && bits == 32;
            if (!is_int && !is_float) {
                return voxtera::unexpected(
                    Error::Audio(fmt::format("unsupported WAV sample format {} with {} bits", format, bits)));
            }
            // Needs its own test, because 0 channels with a block alignment of 0 would pass the
            // alignment check below.
            if (channels == 0) return voxtera::unexpected(Error::Audio("WAV file declares 0 channels"));
            if (rate == 0) return voxtera::unexpected(Error::Audio("WAV file declares a sample rate of 0"));
            const std::size_t width = bits / 8;
            // Ensures that samples lie back to back, which the conversion loop relies on when it
            // steps by width: 16-bit stereo must have 2 * 2 = 4.
            if (block_align != width * channels) {
                return voxtera::unexpected(Error::Audio(fmt::format(
                    "WAV block alignment {} does not match {} channels of {} bits", block_align, channels, bits)));
            }
            // Counts samples across all channels and drops leftover bytes: 7 bytes of 16-bit data
            // give 3. The width cannot be 0 here, given the formats accepted above.
            const std::size_t count = size / width;
            const char* fail_prefix = is_float ? "Failed to read float samples: " : "Failed to read int samples: ";
            // Never trust the declared size further than the file goes.
            const std::streamoff here = in.tellg();
            const std::uint64_t present =
                file_size > static_cast<std::uint64_t>(here) ? file_size - static_cast<std::uint64_t>(here) : 0;
            // Checked before the buffer is allocated, so a false size in a short file cannot claim
            // up to 4 GB of memory.
            if (count * width > present) {
                return voxtera::unexpected(Error::Audio(fmt::format(
                    "{}unexpected end of file ({} of {} data bytes present)", fail_prefix, present, count * width)));
            }
            std::vector<unsigned char> raw(count * width);
            // Can still fail after the size check, on a read error or if the file was shortened in
            // the meantime.
            if (!read_exact(raw.data(), raw.size())) {
                return voxtera::unexpected(Error::Audio(fmt::format(
                    "{}unexpected end of file ({} of {} data bytes present)", fail_prefix, in.gcount(), raw.size())));
            }
            WavSamples out;
            out.sample_rate = rate;
            out.channels = channels;
            out.samples.resize(count);
            const unsigned char* p = raw.data();
            for (std::size_t i = 0; i < count; ++i, p += width) {
                if (is_float) {
                    float v;
                    // Copied bytewise because the raw buffer holds bytes, which may not be read
                    // through a float pointer.
                    std::memcpy(&v, p, 4);
                    out.samples[i] = v;
                    continue;
                }
                std::int16_t s16;
                switch (bits) {
                    // 8-bit WAV samples are unsigned with silence at 128: 0 becomes -32768, 128
                    // becomes 0 and 255 becomes 32512.
                    case 8: s16 = static_cast<std::int16_t>((static_cast<int>(p[0]) - 128) * 256); break;
                    case 16: s16 = static_cast<std::int16_t>(le16(p)); break;
                    // Keeps the upper two of three little-endian bytes: 56 34 12 (hex) becomes
                    // 0x1234. The 32-bit case likewise skips its two low bytes.
                    case 24: s16 = static_cast<std::int16_t>(le16(p + 1)); break;
                    default: s16 = static_cast<std::int16_t>(le16(p + 2)); break;
                }
                // The divisor is a power of two, so the scaling is exact: -32768 gives -1, 16384
                // gives 0.5, and the largest value stays just below 1.
                out.samples[i] = static_cast<float>(s16) * (1.0f / 32768.0f);
            }
            return out;
        }
        // Skip any other chunk (padded to an even size).
        in.seekg(static_cast<std::streamoff>(size) + (size & 1u), std::ios::cur);
        if (!in) return voxtera::unexpected(Error::Audio("WAV file is truncated inside a chunk"));
    }
}

}  // namespace quillon::audio
