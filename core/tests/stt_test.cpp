/*
 * Checks the speech-to-text interface through a scripted fake, and the fake itself, since other
 * tests can only rely on it if its answers, call counts and blocking behave as set up. Results
 * queued beforehand are used up by transcribe_wav, while counters and stored audio show afterwards
 * what was called.
 */
#include "voxtera/stt.hpp"

#include "fake_stt.hpp"
#include "status.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

using voxtera::testutil::error_of;
using voxtera::testutil::FakeSpeechToText;

TEST(SpeechToText, EnsureReadyGivesTheDownloadResult) {
    FakeSpeechToText fake;
    voxtera::stt::SpeechToText& stt = fake;
    EXPECT_EQ(error_of(stt.ensure_ready()), std::nullopt);
    fake.set_download_error("Falha ao baixar o modelo: 503");
    // The error set after a first success still comes through, so ensure_ready asks for the
    // download on each call, as the count of 2 confirms.
    EXPECT_EQ(error_of(stt.ensure_ready()), std::optional<std::string>("Falha ao baixar o modelo: 503"));
    EXPECT_EQ(fake.calls().ensure_model_downloaded, 2u);
}

TEST(FakeSpeechToText, ScriptedAnswersThenDefault) {
    FakeSpeechToText fake;
    fake.push_transcript("  olá  ");
    fake.push_error("inference failed");
    fake.set_default_transcript("again");
    const std::vector<unsigned char> wav{'R', 'I', 'F', 'F'};
    auto a = fake.transcribe_wav(wav);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.value(), "  olá  ");
    auto b = fake.transcribe_wav(wav);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "inference failed");
    EXPECT_EQ(fake.transcribe_wav(wav).value(), "again");
    // The call that failed has its audio recorded as well.
    EXPECT_EQ(fake.received_wavs().size(), 3u);
    EXPECT_EQ(fake.received_wavs()[0], wav);
}

TEST(FakeSpeechToText, HeldTranscriptionWaitsWhileOtherCallsGoOn) {
    auto fake = std::make_shared<FakeSpeechToText>();
    fake->hold_transcriptions();
    fake->push_transcript("done");
    std::string got;
    std::thread job([&] { got = fake->transcribe_wav({}).value(); });
    // Without this wait the calls below could run before the job reaches the fake, and nothing
    // would overlap.
    ASSERT_TRUE(fake->wait_for_transcribe_calls(1));
    // The engine and the shell keep calling while a job waits.
    fake->preload();
    fake->warm_up();
    EXPECT_FALSE(fake->is_ready());
    fake->set_bundled_model_dir("/opt/voxtera/resources");
    fake->release_transcriptions();
    // The release must come before the join, or the job would never end. The join also makes it
    // safe to read got without a lock.
    job.join();
    EXPECT_EQ(got, "done");
    const auto calls = fake->calls();
    EXPECT_EQ(calls.preload, 1u);
    EXPECT_EQ(calls.warm_up, 1u);
    EXPECT_EQ(calls.set_bundled_model_dir, 1u);
    EXPECT_EQ(fake->bundled_model_dir(), std::filesystem::path("/opt/voxtera/resources"));
}
