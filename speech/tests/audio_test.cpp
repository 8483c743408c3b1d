/*
 * Checks the path from audio samples to normalised log-mel features, and the WAV reader that
 * supplies samples. The feature tests share one default configuration and one cache built from it,
 * and compare results with stored reference arrays, with values worked out by hand, or with a
 * second computation on the same input. Stages are also tested alone, so that a failure points at
 * pre-emphasis, windowing or the filterbank. The reader tests write small files into a temporary
 * directory and check the decoded samples or the exact error text.
 */
#include "quillon/audio.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "support.hpp"

namespace quillon::audio {
namespace {

using quillon::testing::kFixtures;
using quillon::testing::TempDir;

const config::PreprocessorConfig kConfig;

// Built at the first call from a test, when kConfig is already initialised, and then reused, so
// the tables are computed once per process.
const FeatureCache& cache() {
    static const FeatureCache c = FeatureCache::from_config(kConfig);
    return c;
}

Matrix features(std::vector<float> samples, std::uint16_t channels = 1) {
    auto r = extract_features_with_cache(std::move(samples), 16000, channels, kConfig, cache());
    // A failure is recorded without stopping, and the caller gets an empty matrix to carry on
    // with.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r ? r.value() : Matrix{};
}

std::vector<float> noise_samples() {
    auto wav = read_wav_samples(kFixtures / "noise.wav");
    EXPECT_TRUE(wav.has_value());
    return wav ? wav->samples : std::vector<float>{};
}

// Largest absolute difference between two equally long arrays.
double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    // A length mismatch fails here; the loop then stays within the shorter array.
    EXPECT_EQ(a.size(), b.size());
    double worst = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        worst = std::max(worst, std::abs(static_cast<double>(a[i]) - b[i]));
    }
    return worst;
}

TEST(Features, FilterbankMatchesSlaneyReference) {
    const std::vector<float> expected = quillon::testing::read_f32(kFixtures / "filterbank.f32");
    const Matrix& fb = cache().filterbank;
    ASSERT_EQ(fb.rows, 128u);
    // 257 is 512 / 2 + 1, the distinct bins of a 512-point transform of real input.
    ASSERT_EQ(fb.cols, 257u);
    EXPECT_LE(max_abs_diff(fb.data, expected), 1e-8);
}

TEST(Features, LogMelAndNormalisedFeaturesMatchReferenceOnNoise) {
    const std::vector<float> samples = noise_samples();
    ASSERT_EQ(samples.size(), 12000u);

    // The stages are run one by one with the numbers passed in: transform length 512, hop 160,
    // window 400.
    auto power = stft_with_plan(apply_preemphasis(samples, 0.97f), *cache().fft, 512, 160, 400);
    ASSERT_TRUE(power.has_value());
    EXPECT_EQ(power->rows, 257u);
    // 12000 / 160 + 1 = 76 frames, held as columns here and as rows in the final features.
    EXPECT_EQ(power->cols, 76u);
    const Matrix lm = log_mel(power.value(), cache().filterbank);
    EXPECT_LE(max_abs_diff(lm.data, quillon::testing::read_f32(kFixtures / "logmel.f32")), 2e-4);

    const Matrix f = features(samples);
    EXPECT_EQ(f.rows, 76u);
    EXPECT_EQ(f.cols, 128u);
    EXPECT_LE(max_abs_diff(f.data, quillon::testing::read_f32(kFixtures / "features.f32")), 1e-3);
}

TEST(Features, FrameCountsAndSilenceCases) {
    // No samples: one frame of ln(2^-24), unnormalised.
    Matrix f = features({});
    ASSERT_EQ(f.rows, 1u);
    for (float v : f.data) EXPECT_FLOAT_EQ(v, -16.635532f);

    // 159 samples still give one unnormalised frame.
    f = features(std::vector<float>(159, 0.0f));
    ASSERT_EQ(f.rows, 1u);
    for (float v : f.data) EXPECT_FLOAT_EQ(v, -16.635532f);

    // Two and three frames of digital silence normalise to exactly 0.
    for (std::size_t n : {160u, 320u}) {
        f = features(std::vector<float>(n, 0.0f));
        // Integer division: 160 samples give 2 frames and 320 give 3, while the 159 above give 1.
        ASSERT_EQ(f.rows, n / 160 + 1);
        for (float v : f.data) EXPECT_EQ(v, 0.0f) << n;
    }

    // One second: 101 frames; for silence the single-precision mean drifts and every value is
    // about -0.36.
    f = features(std::vector<float>(16000, 0.0f));
    ASSERT_EQ(f.rows, 101u);
    for (float v : f.data) EXPECT_NEAR(v, -0.36329f, 1e-4f);
}

TEST(Features, DownMixesInterleavedChannelsWithPartialLastGroup) {
    const std::vector<float> noise = noise_samples();
    std::vector<float> stereo(noise.begin(), noise.begin() + 4001);  // odd: last group incomplete
    std::vector<float> mono;
    for (std::size_t i = 0; i < stereo.size(); i += 2) {
        // The lone last sample is still divided by the channel count, as if the absent channel
        // were silent.
        mono.push_back(i + 1 < stereo.size() ? (stereo[i] + stereo[i + 1]) / 2.0f : stereo[i] / 2.0f);
    }
    // 4001 samples make 2000 full pairs and one single sample.
    EXPECT_EQ(mono.size(), 2001u);
    EXPECT_EQ(features(stereo, 2).data, features(mono, 1).data);
}

TEST(Features, BuffersKeptBetweenCallsGiveTheSameFeaturesAsFreshOnes) {
    // One scratch through long, short, empty, multi-channel and block-edge inputs: nothing of an
    // earlier, longer call may show through in a later one.
    const std::vector<float> noise = noise_samples();
    // Repeats the noise until n samples are reached: 48000 takes four copies of its 12000.
    auto take = [&](std::size_t n) {
        std::vector<float> x;
        while (x.size() < n) x.insert(x.end(), noise.begin(), noise.begin() + std::min(noise.size(), n - x.size()));
        return x;
    };
    struct Case {
        std::size_t samples;
        std::uint16_t channels;
    };
    const Case cases[] = {{48000, 1},    {12000, 1},        {0, 1},    {159, 1},   {160, 1}, {64 * 160 - 1, 1},
                          {64 * 160, 1}, {64 * 160 + 1, 1}, {4001, 2}, {30000, 3}, {1, 1},   {48000, 1}};
    // Declared outside the loop on purpose: a case inherits the buffers left by the one before.
    FeatureScratch scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.samples << " samples, " << c.channels << " channels");
        const std::vector<float> x = take(c.samples);
        const Matrix fresh = features(x, c.channels);
        auto frames = compute_features(x, 16000, c.channels, kConfig, cache(), scratch);
        ASSERT_TRUE(frames.has_value());
        ASSERT_EQ(frames.value(), fresh.rows);
        ASSERT_EQ(scratch.frames(), fresh.rows);
        ASSERT_EQ(scratch.bands(), 128u);
        const std::span<const float> kept = scratch.band_major();
        ASSERT_EQ(kept.size(), fresh.data.size());
        std::size_t differing = 0;
        for (std::size_t t = 0; t < fresh.rows; ++t) {
            // Band b fills fresh.rows neighbouring values, so with 76 frames band 2, frame 5 sits
            // at 2 * 76 + 5 = 157. Mismatches are counted to give one message per case instead of
            // thousands.
            for (std::size_t b = 0; b < 128; ++b) differing += kept[b * fresh.rows + t] != fresh.at(t, b);
        }
        EXPECT_EQ(differing, 0u) << "band-major values differ from the fresh features";
    }
}

TEST(Features, WrongRateIsRefusedWithItsText) {
    auto r = extract_features_with_cache({0.1f, 0.2f}, 44100, 1, kConfig, cache());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Audio);
    EXPECT_EQ(r.error().display(),
              "Audio processing error: Audio sample rate 44100 doesn't match expected 16000. Please resample your "
              "audio first.");
}

TEST(Features, PreemphasisUsesThePreviousInputSample) {
    // The third value is 3 - 0.97 * 2 = 1.06; feeding back the filtered 1.03 would give 2.0009
    // instead. The first sample has no predecessor and stays as it is.
    EXPECT_THAT(apply_preemphasis({1.0f, 2.0f, 3.0f}, 0.97f),
                ::testing::ElementsAre(1.0f, 2.0f - 0.97f * 1.0f, 3.0f - 0.97f * 2.0f));
    EXPECT_TRUE(apply_preemphasis({}, 0.97f).empty());
}

TEST(Features, WindowSitsAtTheStartOfTheTransformFrame) {
    // Frame 0 holds 256 zeros then input samples 0..143 under window points 256..399.
    const auto hann = [](int i) { return 0.5f - 0.5f * std::cos(static_cast<float>(i) * 6.2831855f / 399.0f); };
    std::vector<float> x(1600, 0.0f);
    x[100] = 1.0f;  // window point 356 of frame 0
    auto p = stft_with_plan(x, *cache().fft, 512, 160, 400);
    ASSERT_TRUE(p.has_value());
    const float w = hann(356);
    // A single impulse has a flat power spectrum, so each bin holds the squared window value; five
    // bins are sampled.
    for (std::size_t m = 0; m < 257; m += 64) EXPECT_NEAR(p->at(m, 0), w * w, 1e-6f) << m;

    // Sample 144 falls on point 400, past the window: frame 0 sees nothing of it.
    std::fill(x.begin(), x.end(), 0.0f);
    x[144] = 1.0f;
    p = stft_with_plan(x, *cache().fft, 512, 160, 400);
    ASSERT_TRUE(p.has_value());
    // Exactly 0 is expected because the impulse is outside the window, not merely damped by it.
    for (std::size_t m = 0; m < 257; ++m) EXPECT_EQ(p->at(m, 0), 0.0f);
    // Frame 1 starts at extended sample 160 (input sample -96): sample 144 is its point 240.
    EXPECT_NEAR(p->at(0, 1), hann(240) * hann(240), 1e-6f);
}

TEST(WavReader, SixteenBitScalingAndFormats) {
    TempDir dir;
    const auto path = dir.path() / "a.wav";
    quillon::testing::write_file(
        path, quillon::testing::wav_bytes(1, 1, 16000, 16, quillon::testing::pcm16({-32768, 32767, 0, 16384})));
    auto r = read_wav_samples(path);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->sample_rate, 16000u);
    EXPECT_EQ(r->channels, 1u);
    // Scaled by 1 / 32768, so the lowest value reaches -1 and the highest stops at 32767 / 32768.
    EXPECT_THAT(r->samples, ::testing::ElementsAre(-1.0f, 0.9999695f, 0.0f, 0.5f));

    // 32-bit float samples are kept as stored.
    std::string data;
    for (float v : {0.25f, -1.5f}) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        quillon::testing::put32(data, bits);
    }
    quillon::testing::write_file(path, quillon::testing::wav_bytes(3, 2, 44100, 32, data));
    r = read_wav_samples(path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->channels, 2u);
    EXPECT_EQ(r->sample_rate, 44100u);
    // The -1.5 shows that floats outside -1 to 1 are not clipped.
    EXPECT_THAT(r->samples, ::testing::ElementsAre(0.25f, -1.5f));

    // 8-bit unsigned and 24-bit integers are brought to 16 bits.
    quillon::testing::write_file(path, quillon::testing::wav_bytes(1, 1, 16000, 8, std::string("\x00\x80\xff", 3)));
    r = read_wav_samples(path);
    ASSERT_TRUE(r.has_value());
    // Each byte is shifted by 128 and multiplied by 256 before the usual scaling: 0 becomes
    // -32768, 255 becomes 32512.
    EXPECT_THAT(r->samples, ::testing::ElementsAre(-1.0f, 0.0f, 127.0f * 256.0f / 32768.0f));
    quillon::testing::write_file(
        path, quillon::testing::wav_bytes(1, 1, 16000, 24, std::string("\x00\x00\x80\xff\xff\x7f", 6)));
    r = read_wav_samples(path);
    ASSERT_TRUE(r.has_value());
    // The top value equals 32767 / 32768, the 16-bit result, so the lowest 8 bits are gone.
    EXPECT_THAT(r->samples, ::testing::ElementsAre(-1.0f, 0.9999695f));
}

TEST(WavReader, FailuresAreAudioErrors) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;  // empty: no file at all
        std::string text;
    };
    // Eight data bytes: cutting 3 off the end leaves the 5 of 8 named in the truncated case.
    const std::string good_header = quillon::testing::wav_bytes(1, 1, 16000, 16, quillon::testing::pcm16({1, 2, 3, 4}));
    const Case cases[] = {
        {"missing", "", "Audio processing error: No such file or directory (os error 2)"},
        {"text", "hello, not a wav file", "Audio processing error: not a WAV file: no RIFF/WAVE header"},
        {"truncated", good_header.substr(0, good_header.size() - 3),
         "Audio processing error: Failed to read int samples: unexpected end of file (5 of 8 data bytes present)"},
        // A data chunk declared far larger than the file: refused without allocating it.
        {"oversized",
         [&] {
             std::string b = good_header;
             // Overwrites the size field of the data chunk at offset 40, little-endian, with
             // 0xFFFFFF00 = 4294967040.
             b.replace(40, 4, std::string("\x00\xff\xff\xff", 4));
             return b;
         }(),
         "Audio processing error: Failed to read int samples: unexpected end of file (8 of 4294967040 data bytes "
         "present)"},
        {"adpcm", quillon::testing::wav_bytes(2, 1, 16000, 4, "ab"),
         "Audio processing error: unsupported WAV sample format 2 with 4 bits"},
    };
    for (const Case& c : cases) {
        const auto path = dir.path() / c.name;
        // Without a write the path does not exist, since the directory is new.
        if (!c.bytes.empty()) quillon::testing::write_file(path, c.bytes);
        auto r = read_wav_samples(path);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind(), Error::Kind::Audio);
        EXPECT_EQ(r.error().display(), c.text) << c.name;
    }
}

}  // namespace
}  // namespace quillon::audio
