// Sample conversion to 16 kHz mono and the chunk level.

#include "voxtera/audio/capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

namespace {

using namespace voxtera::audio;
using capture::ConversionState;
using capture::convert_chunk_into;

std::int16_t expected_sample(float average) {
    return static_cast<std::int16_t>(std::clamp(average, -1.0f, 1.0f) * 32767.0f);
}

TEST(Conversion, StereoFloat48kTakesTheAverageOfEveryThirdFrame) {
    // The fields are channels, input rate and the accumulator, which carries the resampling
    // position from one chunk to the next.
    ConversionState state{2, 48000, 0};
    std::vector<std::int16_t> out;
    std::size_t frame_number = 0;  // counted from 1 since the stream opened
    std::vector<std::int16_t> expected;
    for (int chunk_index = 0; chunk_index < 3; ++chunk_index) {
        std::vector<float> chunk;
        for (int f = 0; f < 480; ++f) {
            ++frame_number;
            // The two channels repeat with different periods, 97 and 31, so picking the wrong
            // frame or a single channel gives values that don't match.
            const float left = static_cast<float>(frame_number % 97) / 100.0f;
            const float right = -static_cast<float>(frame_number % 31) / 50.0f;
            chunk.push_back(left);
            chunk.push_back(right);
            // 48000 / 16000 is 3, so the third, sixth and following frames are due. The numbering
            // runs on across chunks, as the accumulator must.
            if (frame_number % 3 == 0) expected.push_back(expected_sample((left + right) / 2.0f));
        }
        const std::size_t before = out.size();
        EXPECT_FALSE(convert_chunk_into(std::span<const float>(chunk), state, out, 1'000'000));
        EXPECT_EQ(out.size() - before, 160u);
    }
    EXPECT_EQ(out, expected);
}

TEST(Conversion, Mono44kCarriesTheAccumulatorAcrossOddChunks) {
    ConversionState state{1, 44100, 0};
    std::vector<std::int16_t> out;
    std::uint64_t frames = 0;
    // The sizes are uneven on purpose, so most chunks end between two output samples.
    for (std::size_t size : {1u, 7u, 441u, 1000u, 33u, 2u, 4410u, 999u, 1u, 1u, 3u}) {
        std::vector<std::int16_t> chunk(size, 1000);
        EXPECT_FALSE(convert_chunk_into(std::span<const std::int16_t>(chunk), state, out, 1'000'000));
        frames += size;
        // The total must match one uninterrupted run. After 1449 frames that is 525 samples;
        // restarting the accumulator with each chunk would give 0 + 2 + 160 + 362 = 524.
        EXPECT_EQ(out.size(), 16000 * frames / 44100) << "after " << frames << " frames";
    }
}

TEST(Conversion, Upsampling8kWritesEveryFrameTwice) {
    ConversionState state{1, 8000, 0};
    std::vector<std::int16_t> out;
    const std::vector<std::int16_t> chunk{100, -200, 300};
    EXPECT_FALSE(convert_chunk_into(std::span<const std::int16_t>(chunk), state, out, 100));
    // Scales an integer sample down and back up as the conversion does, so both sides of the
    // comparison share the same float rounding.
    const auto s = [](int v) { return expected_sample(static_cast<float>(v) / 32767.0f); };
    EXPECT_EQ(out, (std::vector<std::int16_t>{s(100), s(100), s(-200), s(-200), s(300), s(300)}));
}

TEST(Conversion, TrailingPartialFrameIsIgnored) {
    ConversionState state{2, 16000, 0};
    std::vector<std::int16_t> out;
    const std::vector<float> chunk{0.5f, 0.5f, -0.5f, -0.5f, 0.9f};  // 2 frames + 1 sample
    EXPECT_FALSE(convert_chunk_into(std::span<const float>(chunk), state, out, 100));
    EXPECT_EQ(out, (std::vector<std::int16_t>{16383, -16383}));
    // The level still uses all 5 samples.
    const float level = capture::chunk_level(std::span<const float>(chunk));
    // Root mean square over the raw samples, not over frames: (4 * 0.25 + 0.81) / 5 is 0.362, and
    // its root is about 0.602.
    EXPECT_FLOAT_EQ(level, std::sqrt((4 * 0.25f + 0.81f) / 5.0f));
}

// The chunk is a view, so the array behind it must outlive the case.
struct ExtremeCase {
    const char* name;
    host::Chunk chunk;
    std::int16_t expected;
};

TEST(Conversion, ValueExtremes) {
    // 32767 is the divisor, so -32768 comes to slightly below -1 and is clamped, giving -32767.
    const std::int16_t i16_max[] = {32767}, i16_min[] = {-32768};
    // Centred on 32768 the positive side is one step shorter: 65535 reaches 32766, while 0 still
    // reaches -32767.
    const std::uint16_t u16_max[] = {65535}, u16_min[] = {0}, u16_mid[] = {32768};
    // Values beyond full scale are clamped. NaN passes through std::clamp and can't be cast to an
    // integer, so its 0 needs handling of its own.
    const float f_over[] = {1.5f}, f_under[] = {-7.0f}, f_nan[] = {std::nanf("")},
                f_inf[] = {-std::numeric_limits<float>::infinity()};
    const ExtremeCase cases[] = {
        {"i16 max", std::span<const std::int16_t>(i16_max), 32767},
        {"i16 min", std::span<const std::int16_t>(i16_min), -32767},
        {"u16 max", std::span<const std::uint16_t>(u16_max), 32766},
        {"u16 min", std::span<const std::uint16_t>(u16_min), -32767},
        {"u16 mid", std::span<const std::uint16_t>(u16_mid), 0},
        {"f32 1.5", std::span<const float>(f_over), 32767},
        {"f32 -7", std::span<const float>(f_under), -32767},
        {"f32 NaN", std::span<const float>(f_nan), 0},
        {"f32 -inf", std::span<const float>(f_inf), -32767},
    };
    for (const auto& c : cases) {
        ConversionState state{1, 16000, 0};
        std::vector<std::int16_t> out;
        convert_chunk_into(c.chunk, state, out, 10);
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(out[0], c.expected) << c.name;
    }
}

TEST(Conversion, NothingHappensWithoutChannelsRateOrAFrame) {
    const std::vector<float> chunk{0.1f, 0.2f, 0.3f};
    // No channels, no rate, and three samples where a frame needs four. The first two would
    // otherwise lead to a division by zero or an endless resampling step.
    const ConversionState states[] = {{0, 16000, 0}, {1, 0, 0}, {4, 16000, 0}};
    for (auto state : states) {
        std::vector<std::int16_t> out;
        EXPECT_FALSE(convert_chunk_into(std::span<const float>(chunk), state, out, 100));
        EXPECT_TRUE(out.empty());
        // Input that yields no complete frame must not shift the resampling position of later
        // chunks.
        EXPECT_EQ(state.accumulator, 0u);
    }
}

// The sample limit: a chunk that ends exactly at the limit has lost nothing; audio after it has.
TEST(Conversion, SampleLimitReportsOnlyAudioReallyDropped) {
    ConversionState state{1, 16000, 0};
    std::vector<std::int16_t> out;
    const std::vector<std::int16_t> nine(9, 5), one(1, 6), two(2, 7);
    EXPECT_FALSE(convert_chunk_into(std::span<const std::int16_t>(nine), state, out, 10));
    EXPECT_FALSE(convert_chunk_into(std::span<const std::int16_t>(one), state, out, 10));
    EXPECT_EQ(out.size(), 10u);
    const std::uint32_t accumulator = state.accumulator;
    // The buffer is full from the 9 + 1 samples before, so both of these are lost and the call
    // reports it.
    EXPECT_TRUE(convert_chunk_into(std::span<const std::int16_t>(two), state, out, 10));
    EXPECT_EQ(out.size(), 10u);
    EXPECT_EQ(state.accumulator, accumulator);  // a full buffer leaves the accumulator alone

    // A chunk crossing the limit drops its tail.
    ConversionState crossing{1, 16000, 0};
    // Nine samples are already there, leaving room for one of the two that follow.
    std::vector<std::int16_t> out2(9, 0);
    EXPECT_TRUE(convert_chunk_into(std::span<const std::int16_t>(two), crossing, out2, 10));
    EXPECT_EQ(out2.size(), 10u);

    // Upsampling: the second copy of the last frame is due but cannot be kept.
    ConversionState up{1, 8000, 0};
    // At 8 kHz one frame is due twice. The first copy takes the last free place and the second is
    // the loss being reported.
    std::vector<std::int16_t> out3(9, 0);
    EXPECT_TRUE(convert_chunk_into(std::span<const std::int16_t>(one), up, out3, 10));
    EXPECT_EQ(out3.size(), 10u);
}

TEST(Conversion, LimitZeroNeverAppendsNorTruncates) {
    ConversionState state{1, 16000, 0};
    std::vector<std::int16_t> out;
    const std::vector<std::int16_t> chunk(100, 1);
    // A limit of zero means nothing is collected, and the 100 dropped samples are not reported as
    // a truncation.
    EXPECT_FALSE(convert_chunk_into(std::span<const std::int16_t>(chunk), state, out, 0));
    EXPECT_TRUE(out.empty());
}

// The level is a root mean square capped at 1: {0.5, -0.5} gives 0.5 though its mean is 0, and {2,
// -3} gives about 2.55, cut to 1. Empty input gives 0. NaN and infinity count as full level, so
// the value stays within 0 to 1.
TEST(ChunkLevel, Cases) {
    const float half[] = {0.5f, -0.5f}, loud[] = {2.0f, -3.0f}, nan[] = {0.1f, std::nanf("")};
    const float inf[] = {std::numeric_limits<float>::infinity()};
    const std::int16_t i16[] = {32767, -32767};
    const std::uint16_t u16[] = {32768, 32768};
    EXPECT_EQ(capture::chunk_level(std::span<const float>()), 0.0f);
    EXPECT_FLOAT_EQ(capture::chunk_level(std::span<const float>(half)), 0.5f);
    EXPECT_EQ(capture::chunk_level(std::span<const float>(loud)), 1.0f);
    EXPECT_EQ(capture::chunk_level(std::span<const float>(nan)), 1.0f);
    EXPECT_EQ(capture::chunk_level(std::span<const float>(inf)), 1.0f);
    EXPECT_FLOAT_EQ(capture::chunk_level(std::span<const std::int16_t>(i16)), 1.0f);
    EXPECT_EQ(capture::chunk_level(std::span<const std::uint16_t>(u16)), 0.0f);
}

TEST(InputLevel, SharedBetweenCopiesAndStartsAtZero) {
    capture::InputLevel level;
    EXPECT_EQ(level.load(), 0.0f);
    // A copy refers to the same stored value, so a handle taken earlier sees later stores.
    capture::InputLevel copy = level;
    level.store(0.25f);
    EXPECT_EQ(copy.load(), 0.25f);
}

}  // namespace
