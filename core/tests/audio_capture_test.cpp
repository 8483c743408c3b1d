// Capture objects over a fake audio host that delivers chunks on its own thread.

#include "fake_audio_host.hpp"
#include "status.hpp"
#include "voxtera/audio/capture.hpp"
#include "voxtera/audio/devices.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

namespace {

using namespace voxtera::audio;
using namespace voxtera::testutil;
using ::testing::HasSubstr;

// Already at the output rate and mono, so one input sample gives one output sample and the tests
// can count limits directly in pushed samples.
const host::InputFormat kMono16k{16000, 1, host::SampleFormat::I16, {}};

// Consecutive values make a lost, repeated or misplaced sample visible: ramp(10, 1) is {10} and
// continues ramp(1, 9). The caller keeps from + n within the 16-bit range.
std::vector<std::int16_t> ramp(std::int16_t from, std::size_t n) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(from + i);
    return v;
}

// Expected output of 16 kHz mono I16 input: x / 32767 * 32767, truncated.
std::vector<std::int16_t> converted(const std::vector<std::int16_t>& in) {
    std::vector<std::int16_t> out;
    for (auto s : in) {
        // The trip through float may land just under a whole number, and the cast then lowers it
        // by one. Tests therefore compare with this result instead of the raw input. -32768 is
        // clamped and comes out as -32767.
        out.push_back(static_cast<std::int16_t>(std::clamp(static_cast<float>(s) / 32767.0f, -1.0f, 1.0f) * 32767.0f));
    }
    return out;
}

TEST(Capture, DeliversConvertedSamplesAndLevel) {
    // Stereo float at 48 kHz makes the capture mix two channels and keep one frame in three,
    // unlike the mono format used in most tests here.
    auto fake = make_fake_host({48000, 2, host::SampleFormat::F32, {}});
    ::testing::internal::CaptureStderr();
    // The limit is in output samples: 1,920,000 at 16 kHz is 120 seconds, far more than this test
    // pushes.
    auto capture = capture::start_capture(fake, std::nullopt, 1'920'000);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(capture.has_value()) << capture.error();
    EXPECT_THAT(log, HasSubstr("[audio] Using device: Fake Mic\n"));
    EXPECT_THAT(log, HasSubstr("[audio] Input format: 48000Hz, 2ch, F32\n"));
    EXPECT_THAT(log, HasSubstr("[audio] Capture started (converting to 16000Hz, mono, i16)\n"));

    auto stream = fake->last_stream();
    EXPECT_EQ(stream->format.sample_rate, 48000u);
    EXPECT_EQ(stream->format.channels, 2);
    for (int i = 0; i < 4; ++i) stream->push(std::vector<float>(960, 0.25f));  // 480 frames
    // Six values are three stereo frames, which is just enough for one more output sample. With
    // 160 from each of the four chunks before it the total is 641.
    stream->push(std::vector<float>(6, 0.5f));
    // Chunks are delivered on the fake host's thread, so the test has to wait for them before it
    // reads the level, the flag or the samples.
    stream->drain();
    // The level belongs to the latest chunk. An average over the recording would stay close to
    // 0.25.
    EXPECT_FLOAT_EQ(capture->level().load(), 0.5f);
    EXPECT_FALSE(capture->truncated());
    const auto samples = capture->stop_and_take_samples();
    EXPECT_TRUE(stream->closed());
    ASSERT_EQ(samples.size(), 4 * 160u + 1);
    EXPECT_EQ(samples.front(), 8191);  // 0.25 * 32767
    // 0.5 * 32767 is 16383.5, and the fraction is cut, not rounded.
    EXPECT_EQ(samples.back(), 16383);
    // The first call hands the samples over, so a second one finds nothing and does no harm.
    EXPECT_TRUE(capture->stop_and_take_samples().empty());
}

TEST(Capture, LevelOutlivesTheCapture) {
    auto fake = make_fake_host(kMono16k);
    auto capture = capture::start_capture(fake, std::nullopt, 100);
    ASSERT_TRUE(capture.has_value());
    // The handle is taken before stop() and read after it. It shares the stored value with the
    // capture, and stopping does not reset that value.
    auto level = capture->level();
    fake->last_stream()->push(std::vector<std::int16_t>(4, 16384));
    fake->last_stream()->drain();
    capture->stop();
    // 16384 / 32767 is about 0.500015, hence the tolerance instead of an exact comparison.
    EXPECT_NEAR(level.load(), 0.5f, 1e-4);
}

TEST(Capture, TruncatedOnlyWhenAudioWasDropped) {
    auto fake = make_fake_host(kMono16k);
    // Ten samples fit. The first two chunks bring 9 + 1, so the buffer is full but the flag must
    // still be false; the three samples after that are dropped and raise it.
    auto capture = capture::start_capture(fake, std::nullopt, 10);
    ASSERT_TRUE(capture.has_value());
    auto stream = fake->last_stream();
    stream->push(ramp(1, 9));
    stream->push(ramp(10, 1));  // ends exactly at the limit: nothing lost
    stream->drain();
    EXPECT_FALSE(capture->truncated());
    stream->push(ramp(11, 3));
    stream->drain();
    EXPECT_TRUE(capture->truncated());
    // What is kept is the beginning of the recording: samples 1 to 10, with 11 to 13 gone.
    EXPECT_EQ(capture->stop_and_take_samples(), converted(ramp(1, 10)));
}

TEST(Capture, LimitZeroCollectsNothing) {
    auto fake = make_fake_host(kMono16k);
    auto capture = capture::start_capture(fake, std::nullopt, 0);
    ASSERT_TRUE(capture.has_value());
    fake->last_stream()->push(ramp(1, 50));
    fake->last_stream()->drain();
    // A limit of zero is a special case: 50 samples arrived and none were kept, yet this does not
    // count as truncation.
    EXPECT_FALSE(capture->truncated());
    EXPECT_TRUE(capture->stop_and_take_samples().empty());
}

TEST(Capture, NamedMicrophoneMissingUsesTheDefault) {
    auto fake = make_fake_host(kMono16k, "Built-in");
    fake->devices.push_back({"usb", "USB Mic", kMono16k, std::nullopt});
    ::testing::internal::CaptureStderr();
    // Names are compared exactly, including case, so "usb mic" does not match "USB Mic". An
    // unknown name is logged and falls back to the default device; it is not an error.
    auto capture = capture::start_capture(fake, std::string("usb mic"), 10);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(capture.has_value());
    EXPECT_THAT(log, HasSubstr("[audio] Device 'usb mic' not found, using default\n"));
    EXPECT_EQ(fake->last_stream()->device_id, "fake-0");

    // The first capture is still held here, and last_stream() now returns the newer stream.
    auto named = capture::start_capture(fake, std::string("USB Mic"), 10);
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(fake->last_stream()->device_id, "usb");
}

TEST(Capture, StreamErrorIsLoggedAndTheCaptureStaysOpen) {
    auto fake = make_fake_host(kMono16k);
    auto capture = capture::start_capture(fake, std::nullopt, 100);
    ASSERT_TRUE(capture.has_value());
    auto stream = fake->last_stream();
    // There is no drain before the failure, and the test still expects these five samples at the
    // end.
    stream->push(ramp(1, 5));
    ::testing::internal::CaptureStderr();
    stream->fail("No such entity");
    // The log is read right after fail() without a drain, so the error line has to be written
    // before that call returns.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[audio] Stream error: No such entity\n");
    stream->push(ramp(100, 5));  // nothing more arrives
    stream->drain();
    EXPECT_FALSE(capture->truncated());
    // A stream error does not discard the recording: what came in before it can still be taken in
    // the usual way.
    EXPECT_EQ(capture->stop_and_take_samples(), converted(ramp(1, 5)));
}

// One way to break opening: `setup` spoils a single thing on a fresh fake host, and the two
// messages are what a one-shot and a warm capture must return for it.
struct OpenFailure {
    const char* name;
    std::function<void(FakeAudioHost&)> setup;
    const char* one_shot;
    const char* warm;
};

TEST(Capture, OpeningFailures) {
    // The device and format failures read the same for both kinds of capture. Building and
    // starting the stream differ, since the warm messages say "warm".
    const OpenFailure cases[] = {
        {"no device", [](FakeAudioHost& h) { h.default_id.reset(); }, "No input device available",
         "No input device available"},
        {"format", [](FakeAudioHost& h) { h.devices[0].format_error = "busy"; },
         "Failed to get default input format: busy", "Failed to get default input format: busy"},
        {"i32", [](FakeAudioHost& h) { h.devices[0].format.format = host::SampleFormat::I32; },
         "Unsupported input sample format reported by device: I32",
         "Unsupported input sample format reported by device: I32"},
        {"rate 0", [](FakeAudioHost& h) { h.devices[0].format.sample_rate = 0; },
         "Invalid input sample rate reported by device: 0Hz", "Invalid input sample rate reported by device: 0Hz"},
        {"build", [](FakeAudioHost& h) { h.build_error = "Access denied"; },
         "Failed to build input stream: Access denied", "Failed to build warm input stream: Access denied"},
        {"start", [](FakeAudioHost& h) { h.start_error = "Timeout"; }, "Failed to start stream: Timeout",
         "Failed to start warm stream: Timeout"},
    };
    for (const auto& c : cases) {
        // A new host per row keeps one row's failure from leaking into the next.
        auto fake = make_fake_host(kMono16k);
        c.setup(*fake);
        ::testing::internal::CaptureStderr();
        // Both kinds are opened on the same broken host, with stderr captured around them so that
        // their log lines do not clutter the test output.
        auto one_shot = capture::start_capture(fake, std::nullopt, 10);
        auto warm = capture::start_warm_capture(fake, std::nullopt, 10);
        ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(one_shot.has_value()) << c.name;
        EXPECT_EQ(one_shot.error(), c.one_shot) << c.name;
        ASSERT_FALSE(warm.has_value()) << c.name;
        EXPECT_EQ(warm.error(), c.warm) << c.name;
    }
}

TEST(Capture, UnsignedInputIsAccepted) {
    auto fake = make_fake_host({16000, 1, host::SampleFormat::U16, {}});
    auto capture = capture::start_capture(fake, std::nullopt, 10);
    ASSERT_TRUE(capture.has_value());
    // Unsigned samples are centred on 32768. The expected values fit (x - 32768) / 32768 * 32767:
    // 0 gives -32767, 65535 gives 32766 after the cut, and 32768 gives 0.
    fake->last_stream()->push(std::vector<std::uint16_t>{0, 65535, 32768});
    fake->last_stream()->drain();
    EXPECT_EQ(capture->stop_and_take_samples(), (std::vector<std::int16_t>{-32767, 32766, 0}));
}

TEST(Capture, ServerConversionIsNotedInTheFormatLine) {
    // The last field is a free note that the format line adds in parentheses. With an empty note,
    // as in the first test, the line ends right after the sample format.
    auto fake = make_fake_host({44100, 1, host::SampleFormat::F32, "server converts from S32LE"});
    ::testing::internal::CaptureStderr();
    auto capture = capture::start_capture(fake, std::nullopt, 10);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("[audio] Input format: 44100Hz, 1ch, F32 (server converts from S32LE)\n"));
}

// ---------------------------------------------------------------------------------------------

TEST(WarmCapture, BuffersOnlyBetweenBeginAndFinish) {
    auto fake = make_fake_host(kMono16k);
    ::testing::internal::CaptureStderr();
    auto warm = capture::start_warm_capture(fake, std::nullopt, 1'920'000);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(warm.has_value()) << warm.error();
    EXPECT_THAT(log, HasSubstr("[audio] Warm stream using device: Fake Mic\n"));
    EXPECT_THAT(log, HasSubstr("[audio] Warm input format: 16000Hz, 1ch, I16\n"));
    EXPECT_THAT(log, HasSubstr("[audio] Warm capture stream active (mic open, idle buffering disabled).\n"));
    // The one stream opened here serves both recordings below; begin and finish switch buffering
    // on and off without reopening it.
    auto stream = fake->last_stream();

    stream->push(ramp(1, 20));  // idle: ignored, level untouched
    stream->drain();
    EXPECT_EQ(warm->level().load(), 0.0f);

    EXPECT_EQ(error_of(warm->begin_recording()), std::nullopt);
    stream->push(std::vector<std::int16_t>(8, 16384));
    stream->drain();
    // Kept so that the idle chunk further down can be shown to leave the level exactly as it was.
    const float level = warm->level().load();
    EXPECT_NEAR(level, 0.5f, 1e-4);
    auto first = warm->finish_recording();
    EXPECT_EQ(first.samples, converted(std::vector<std::int16_t>(8, 16384)));
    EXPECT_FALSE(first.truncated);

    stream->push(ramp(500, 30));  // idle again: ignored, level frozen
    stream->drain();
    EXPECT_EQ(warm->level().load(), level);

    EXPECT_EQ(error_of(warm->begin_recording()), std::nullopt);
    // Beginning a recording resets the level at once, before a chunk arrives, so a meter does not
    // start from the previous recording's value.
    EXPECT_EQ(warm->level().load(), 0.0f);
    stream->push(ramp(7, 3));
    stream->drain();
    // The second recording holds its own three samples alone: neither the first recording nor the
    // idle chunk of 30 shows up.
    EXPECT_EQ(warm->finish_recording().samples, converted(ramp(7, 3)));
    // Finishing leaves the microphone open for the next recording; stop() is what closes the
    // stream.
    EXPECT_FALSE(stream->closed());
    warm->stop();
    EXPECT_TRUE(stream->closed());
}

TEST(WarmCapture, TruncationIsPerRecording) {
    auto fake = make_fake_host(kMono16k);
    auto warm = capture::start_warm_capture(fake, std::nullopt, 10);
    ASSERT_TRUE(warm.has_value());
    auto stream = fake->last_stream();
    (void)warm->begin_recording();
    stream->push(ramp(1, 10));
    stream->drain();
    // The buffer already holds ten samples, so this single one is dropped and marks the first
    // recording as truncated.
    stream->push(ramp(1, 1));
    stream->drain();
    auto first = warm->finish_recording();
    EXPECT_TRUE(first.truncated);
    EXPECT_EQ(first.samples.size(), 10u);

    (void)warm->begin_recording();
    // Filling the buffer to the limit again must give false, which fails if the flag of the first
    // recording survives the new begin.
    stream->push(ramp(1, 10));  // exactly the limit
    stream->drain();
    auto second = warm->finish_recording();
    EXPECT_FALSE(second.truncated);
    EXPECT_EQ(second.samples.size(), 10u);
}

// A chunk that read the generation before a finish (or a begin) and reaches the buffer after
// it belongs to neither recording.
TEST(WarmCapture, ChunkCaughtByAGenerationChangeFallsAway) {
    // The same race is played twice: once the recording is finished while a chunk is on its way,
    // once a new recording is begun over it.
    for (bool begin_instead : {false, true}) {
        auto fake = make_fake_host(kMono16k);
        auto warm = capture::start_warm_capture(fake, std::nullopt, 100);
        ASSERT_TRUE(warm.has_value());
        auto stream = fake->last_stream();
        (void)warm->begin_recording();
        stream->push(ramp(1, 4));
        stream->drain();

        // `reached` tells the test that the delivery thread is inside the hook; `go` lets that
        // thread continue. Together they fix an order that would otherwise depend on timing.
        std::promise<void> reached, go;
        auto go_future = go.get_future().share();
        // The hook blocks for one chunk and lets later ones pass. Setting the promise a second
        // time would throw on the delivery thread.
        bool armed = true;
        warm->set_chunk_hook_for_testing([&] {
            if (!armed) return;
            armed = false;
            reached.set_value();
            go_future.wait();
        });
        stream->push(ramp(50, 4));
        // From here on the chunk has read the old generation but has not reached the buffer, so
        // the generation change below happens exactly in between.
        reached.get_future().wait();
        capture::Recording taken;
        if (begin_instead) {
            (void)warm->begin_recording();
        } else {
            taken = warm->finish_recording();
        }
        go.set_value();
        // The late chunk must be fully handled before anything is checked, or the test could pass
        // just because it had not arrived yet.
        stream->drain();
        // The hook refers to local variables of this loop pass. It is removed after the drain,
        // when no chunk is using it, and before those variables go out of scope.
        warm->set_chunk_hook_for_testing(nullptr);

        if (begin_instead) {
            stream->push(ramp(90, 2));
            stream->drain();
            // Beginning again discards the four samples already buffered as well as the caught
            // chunk; the new recording holds just 90 and 91.
            EXPECT_EQ(warm->finish_recording().samples, converted(ramp(90, 2)));
        } else {
            EXPECT_EQ(taken.samples, converted(ramp(1, 4)));
            (void)warm->begin_recording();
            // An immediate begin and finish shows that the caught chunk was not left behind for
            // the next recording.
            EXPECT_TRUE(warm->finish_recording().samples.empty());
        }
    }
}

TEST(WarmCapture, FailedStreamIsReopenedByTheNextRecording) {
    auto fake = make_fake_host(kMono16k);
    auto warm = capture::start_warm_capture(fake, std::nullopt, 100);
    ASSERT_TRUE(warm.has_value());
    // Kept to prove later that recovery opens a different stream rather than reviving this one.
    auto first = fake->last_stream();
    ::testing::internal::CaptureStderr();
    first->fail("No such entity");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[audio] Warm stream error: No such entity\n");
    EXPECT_TRUE(warm->stream_failed());

    // The reopen fails while the server refuses; the recording is armed but silent.
    fake->build_error = "Connection refused";
    ::testing::internal::CaptureStderr();
    // begin_recording reports why reopening failed but still starts a recording, so the caller can
    // finish it normally and gets an empty result.
    EXPECT_EQ(error_of(warm->begin_recording()), "Failed to build warm input stream: Connection refused");
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(warm->stream_failed());
    EXPECT_TRUE(warm->finish_recording().samples.empty());

    fake->build_error.reset();
    ::testing::internal::CaptureStderr();
    // With the refusal gone, the same call retries and succeeds. The failed attempt before it did
    // not block later ones.
    EXPECT_EQ(error_of(warm->begin_recording()), std::nullopt);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[audio] Warm capture stream active"));
    EXPECT_FALSE(warm->stream_failed());
    auto reopened = fake->last_stream();
    ASSERT_NE(reopened, first);
    reopened->push(ramp(3, 5));
    reopened->drain();
    EXPECT_EQ(warm->finish_recording().samples, converted(ramp(3, 5)));
}

// ---------------------------------------------------------------------------------------------

TEST(Devices, ListsNamedDevicesInOrder) {
    FakeAudioHost fake;
    // The nameless device is left out of the list, and the rest keep the host's order: sorting
    // would put Alpha first.
    fake.devices = {{"a", "Zeta", kMono16k, {}}, {"b", std::nullopt, kMono16k, {}}, {"c", "Alpha", kMono16k, {}}};
    EXPECT_EQ(devices::list_input_devices(fake), (std::vector<std::string>{"Zeta", "Alpha"}));

    fake.enumeration_error = "Connection refused";
    ::testing::internal::CaptureStderr();
    // A failed enumeration gives an empty list and a log line, so from the result alone it looks
    // the same as having no devices.
    EXPECT_TRUE(devices::list_input_devices(fake).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[audio] Failed to enumerate input devices: Connection refused\n");
}

TEST(Devices, FindsByExactName) {
    FakeAudioHost fake;
    fake.devices = {{"a", "Mic", kMono16k, {}}, {"b", "mic", kMono16k, {}}, {"c", "Mic", kMono16k, {}}};
    fake.default_id = "b";
    // Two devices are called "Mic"; the first in host order wins. The lower-case one is a
    // different name.
    EXPECT_EQ(devices::find_device(fake, std::string("Mic"))->id, "a");
    EXPECT_EQ(devices::find_device(fake, std::nullopt)->id, "b");
    ::testing::internal::CaptureStderr();
    // The leading blank counts as part of the name, so this is a miss and falls back to the
    // default.
    EXPECT_EQ(devices::find_device(fake, std::string(" Mic"))->id, "b");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[audio] Device ' Mic' not found, using default\n");
    fake.default_id.reset();
    ::testing::internal::CaptureStderr();
    // With neither a match nor a default device there is nothing left to return.
    EXPECT_EQ(devices::find_device(fake, std::string("x")), std::nullopt);
    ::testing::internal::GetCapturedStderr();
}

TEST(Devices, NamesSurviveAnyCharacter) {
    FakeAudioHost fake;
    // The names cover JSON escapes, control characters, bytes that are not UTF-8, valid multi-byte
    // characters, and a three-byte sequence that lacks its last byte.
    const std::string raw[] = {"Quote \" back\\slash", "Line\nbreak\ttab\x01", "\xff\xfe broken",
                               "Micro \xc3\xa7\xc3\xa3o \xf0\x9f\x8e\xa4", "half \xe2\x82"};
    for (std::size_t i = 0; i < std::size(raw); ++i) {
        fake.devices.push_back({"d" + std::to_string(i), raw[i], kMono16k, {}});
    }
    const auto names = devices::list_input_devices(fake);
    ASSERT_EQ(names.size(), std::size(raw));
    EXPECT_EQ(names[0], raw[0]);
    EXPECT_EQ(names[3], raw[3]);
    // Both invalid bytes are replaced, one U+FFFD (ef bf bd) for each.
    EXPECT_EQ(names[2], "\xef\xbf\xbd\xef\xbf\xbd broken");
    // dump() throws on invalid UTF-8 by default, so an uncleaned name would end the test right
    // there.
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Valid UTF-8 that JSON carries back unchanged, and the listed name finds its device.
        const auto dumped = nlohmann::json(names[i]).dump();
        EXPECT_EQ(nlohmann::json::parse(dumped).get<std::string>(), names[i]);
        // For the damaged names the listed text differs from the raw one, so the lookup has to
        // compare cleaned names; a comparison with the raw name would miss.
        auto found = devices::find_device(fake, names[i]);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->id, "d" + std::to_string(i));
        EXPECT_EQ(found->name, names[i]);
    }
}

}  // namespace
