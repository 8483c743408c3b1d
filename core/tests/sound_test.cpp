// Notification tones: generation, the mixer and the player over a fake output.

#include "fake_audio_host.hpp"
#include "voxtera/audio/wav.hpp"
#include "voxtera/sound.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using namespace voxtera;
using ::testing::HasSubstr;

// Reads the samples straight from byte 44, so it relies on the plain 44-byte header and does not
// look for chunks. The bound on i + 1 drops an odd last byte.
std::vector<std::int16_t> data_of(const std::vector<std::uint8_t>& wav) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2) {
        // The two bytes join as an int from 0 to 65535, and the cast brings back the sign: FF FF
        // gives 65535, then -1.
        out.push_back(static_cast<std::int16_t>(wav[i] | (wav[i + 1] << 8)));
    }
    return out;
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The top byte is widened first because a byte of 128 or more shifted by 24 does not fit a
    // signed int. The caller makes sure that at + 3 is inside the vector.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

TEST(Tones, LengthsAndHeader) {
    const struct {
        float hz, seconds;
        // Bytes are the header plus two per sample: 0.2 s * 44100 = 8820 samples, and 44 + 2 *
        // 8820 = 17684.
        std::size_t samples, bytes;
    } cases[] = {{880, 0.2f, 8820, 17684}, {523, 0.25f, 11025, 22094}};
    for (const auto& c : cases) {
        const auto wav = sound::generate_tone_wav(c.hz, c.seconds);
        ASSERT_EQ(wav.size(), c.bytes);
        EXPECT_EQ(u32_at(wav, 24), 44100u);
        // Bytes per second: 44100 mono samples of 2 bytes each.
        EXPECT_EQ(u32_at(wav, 28), 88200u);
        EXPECT_EQ(u32_at(wav, 40), 2 * c.samples);
        const auto s = data_of(wav);
        ASSERT_EQ(s.size(), c.samples);
        EXPECT_EQ(s.front(), 0);
        EXPECT_EQ(s.back(), 0);
        // Frequency from the upward zero crossings of the steady part.
        int crossings = 0;
        // The window lies after the rise (661 samples) and before the final fade, which starts at
        // 8820 - 1323 = 7497 in the shorter tone. One crossing counts for 44100 / 4000, about 11
        // Hz, so the tolerance of 15 allows the count to be off by one.
        for (std::size_t i = 1000; i < 5000; ++i) crossings += (s[i - 1] < 0 && s[i] >= 0);
        EXPECT_NEAR(crossings * 44100.0 / 4000.0, c.hz, 15.0);
    }
}

TEST(Tones, EnvelopeAroundTheEndOfTheRise) {
    const auto s = data_of(sound::generate_tone_wav(880, 0.2f));
    auto at = [](std::size_t i, double envelope) {
        const double tone = std::sin(2 * std::numbers::pi * 880 * i / 44100.0);
        return tone * envelope * 0.3 * 32767;
    };
    // The rise is linear over 661 samples, about 15 ms. Sample 661 is the first at full level,
    // where the decay also starts from exp(0) = 1, so the two parts meet without a step.
    EXPECT_NEAR(s[660], at(660, 660.0 / 661.0), 1.0);
    EXPECT_NEAR(s[661], at(661, 1.0), 1.0);
    EXPECT_NEAR(s[330], at(330, 330.0 / 661.0), 1.0);
    // Decay: exp(-5 / 0.2 * (i - 661) / 44100).
    EXPECT_NEAR(s[3000], at(3000, std::exp(-25.0 * (3000 - 661) / 44100.0)), 1.0);
    // The last 30 ms fall to silence.
    const std::size_t i = 8820 - 600;
    // The fade covers 1323 samples (0.03 * 44100) and multiplies the decay rather than replacing
    // it. With 600 samples left its factor is 600 / 1323, about 0.45.
    EXPECT_NEAR(s[i], at(i, std::exp(-25.0 * (i - 661) / 44100.0) * 600 / 1323.0), 1.0);
}

TEST(SoundPlayer, PlaysTonesThroughTheMixerWithoutWaiting) {
    auto fake = std::make_shared<testutil::FakeAudioHost>();
    ::testing::internal::CaptureStderr();
    auto player = sound::SoundPlayer::create(fake);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[sound] Player initialised (fake)\n");
    ASSERT_TRUE(player.has_value()) << player.error();
    EXPECT_EQ(fake->output_rate, 44100u);
    EXPECT_EQ(fake->output_channels, 1);
    EXPECT_EQ(player->start_wav(), sound::generate_tone_wav(880, 0.2f));
    EXPECT_EQ(player->stop_wav(), sound::generate_tone_wav(523, 0.25f));

    std::vector<float> out(4000);
    EXPECT_FALSE(fake->render(out));  // nothing playing

    sound::play_wav(player->mixer(), player->start_wav());
    // Playing only queues the sound and wakes the output once; no samples move until the test
    // itself calls render.
    EXPECT_EQ(fake->wakes->load(), 1);
    EXPECT_TRUE(player->mixer()->busy());
    const auto tone = data_of(player->start_wav());
    std::vector<float> played;
    while (fake->render(out)) played.insert(played.end(), out.begin(), out.end());
    ASSERT_GE(played.size(), tone.size());
    for (std::size_t i = 0; i < tone.size(); ++i) ASSERT_NEAR(played[i], tone[i] / 32768.0, 1e-6);
    // The tone's 8820 samples do not fill whole buffers of 4000, so the rest of the last buffer
    // must be silence.
    for (std::size_t i = tone.size(); i < played.size(); ++i) ASSERT_EQ(played[i], 0.0f);
    EXPECT_FALSE(player->mixer()->busy());
}

TEST(SoundPlayer, ASoundTheOutputCannotTakeIsDroppedWithALogLine) {
    auto fake = std::make_shared<testutil::FakeAudioHost>();
    auto player = sound::SoundPlayer::create(fake);
    ASSERT_TRUE(player.has_value()) << player.error();
    // Set after create, so opening the output succeeds and only the later wake fails.
    fake->wake_error = "Connection refused";
    ::testing::internal::CaptureStderr();
    sound::play_wav(player->mixer(), player->start_wav());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[sound] Output unavailable, sound dropped: Connection refused\n");
    EXPECT_FALSE(player->mixer()->busy()) << "not played later, once the output is back";

    fake->wake_error.reset();
    sound::play_wav(player->mixer(), player->stop_wav());
    EXPECT_TRUE(player->mixer()->busy());
    // The refused wake is counted too.
    EXPECT_EQ(fake->wakes->load(), 2);
}

TEST(SoundPlayer, OverlappingSoundsAreMixed) {
    auto mixer = std::make_shared<sound::Mixer>(44100, 1);
    const std::vector<std::int16_t> a(100, 8192), b(50, 4096);
    sound::play_wav(mixer, *audio::wav::write_pcm16_mono(a, 44100));
    sound::play_wav(mixer, *audio::wav::write_pcm16_mono(b, 44100));
    std::vector<float> out(80);
    ASSERT_TRUE(mixer->render(out));
    // 8192 / 32768 + 4096 / 32768 = 0.25 + 0.125. The shorter sound ends after sample 49, leaving
    // 0.25.
    EXPECT_FLOAT_EQ(out[0], 0.375f);
    EXPECT_FLOAT_EQ(out[49], 0.375f);
    EXPECT_FLOAT_EQ(out[50], 0.25f);
    // The second call goes on from sample 80, so the longer sound has 20 samples left. out[20]
    // held 0.375 before, so zero shows that render overwrites the old contents.
    ASSERT_TRUE(mixer->render(out));
    EXPECT_FLOAT_EQ(out[19], 0.25f);
    EXPECT_EQ(out[20], 0.0f);
}

TEST(SoundPlayer, QueueOfAStalledOutputStaysBounded) {
    auto mixer = std::make_shared<sound::Mixer>(44100, 1);
    const auto quiet = *audio::wav::write_pcm16_mono(std::vector<std::int16_t>(100, 256), 44100);
    for (int i = 0; i < 50; ++i) sound::play_wav(mixer, quiet);
    std::vector<float> one(1);
    ASSERT_TRUE(mixer->render(one));
    // Equal sounds make the sum a counter: 8 give 0.0625, while all 50 would give about 0.39.
    EXPECT_FLOAT_EQ(one[0], 8 * 256 / 32768.0f);  // only the last 8 sounds remain
}

TEST(SoundPlayer, ConvertsOtherRatesAndChannels) {
    auto mixer = std::make_shared<sound::Mixer>(44100, 1);
    const std::vector<std::int16_t> stereo16k(2 * 16000, 16384);  // written as mono 32000 @ 32 kHz
    sound::play_wav(mixer, *audio::wav::write_pcm16_mono(stereo16k, 32000));
    std::vector<float> out(44100);
    // 32000 samples at 32 kHz last one second, which is exactly 44100 output samples. The constant
    // level must stay 0.5 through the conversion, and the next render must find nothing left.
    ASSERT_TRUE(mixer->render(out));
    EXPECT_NEAR(out[100], 0.5f, 1e-6);
    EXPECT_NEAR(out[44000], 0.5f, 1e-6);
    EXPECT_FALSE(mixer->render(out));
}

TEST(SoundPlayer, FailuresAreTextsAndLogLines) {
    auto fake = std::make_shared<testutil::FakeAudioHost>();
    fake->output_error = "Connection refused";
    auto player = sound::SoundPlayer::create(fake);
    ASSERT_FALSE(player.has_value());
    EXPECT_EQ(player.error(), "Failed to open audio output: Connection refused");

    auto mixer = std::make_shared<sound::Mixer>(44100, 1);
    // Six bytes, too short for a whole RIFF header. play_wav returns nothing, so the log line and
    // an idle mixer are the only signs of the failure.
    const std::vector<std::uint8_t> junk{'R', 'I', 'F', 'F', 0, 0};
    ::testing::internal::CaptureStderr();
    sound::play_wav(mixer, junk);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[sound] Decode error: "));
    EXPECT_FALSE(mixer->busy());
}

}  // namespace
