// One dictation end to end on real components: a PulseAudio pipe source plays a spoken WAV made
// with espeak-ng, the engine is pressed and released like the shell's engine thread does, a
// scripted SpeechToText gives a fixed transcript, the dictionary corrects it, the fake cloud
// service styles it, and the text is pasted into a window of the test under Xvfb. The window,
// history.jsonl and the telemetry queue are checked afterwards.
//
// Needs scripts/with-test-services.sh (DISPLAY with XTEST, PULSE_SERVER), espeak-ng and pactl.

#include "voxtera/audio/wav.hpp"
#include "voxtera/dictation.hpp"
#include "voxtera/history.hpp"
#include "voxtera/telemetry.hpp"

#include "fake_cloud.hpp"
#include "fake_stt.hpp"
#include "paste_target.hpp"
#include "pipe_microphone.hpp"
#include "private_xvfb.hpp"
#include "test_env.hpp"
#include "temp_dir.hpp"

// GoogleTest before Xlib: Xlib's None and Status macros would break it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

using namespace voxtera;
using namespace std::chrono_literals;

namespace {

using voxtera::testutil::eventually;

[[maybe_unused]] auto* const g_display =
    ::testing::AddGlobalTestEnvironment(new testutil::PrivateDisplayEnvironment(true));

#define REQUIRE_SERVICES()                                                                                   \
    do {                                                                                                     \
        if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER") || !testutil::have_tool("espeak-ng") ||  \
            !testutil::have_tool("pactl")) {                                                                 \
            if (testutil::services_required()) FAIL() << "needs DISPLAY, PULSE_SERVER, espeak-ng and pactl"; \
            GTEST_SKIP() << "needs an X server, a PulseAudio server, espeak-ng and pactl; "                  \
                            "run under scripts/with-test-services.sh";                                       \
        }                                                                                                    \
    } while (0)

// Speech-like audio: espeak-ng saying the sentence, as mono 16-bit samples at the WAV's rate.
struct Speech {
    std::uint32_t rate = 0;
    std::vector<std::int16_t> samples;
};

std::optional<Speech> speak(const std::filesystem::path& dir, const std::string& sentence) {
    const auto wav_path = dir / "speech.wav";
    testutil::run_command("espeak-ng -v en -w " + wav_path.string() + " '" + sentence + "' 2>&1");
    auto wav = audio::wav::read_wav_file(wav_path);
    if (!wav) return std::nullopt;
    Speech s;
    s.rate = wav->sample_rate;
    for (float x : wav->mono()) s.samples.push_back(static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
    // A quarter of a second of silence behind the words, as a speaker would leave.
    s.samples.resize(s.samples.size() + s.rate / 4, 0);
    return s;
}

std::vector<nlohmann::json> history_lines() {
    std::vector<nlohmann::json> out;
    std::ifstream in(history::history_path());
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

class DictationEndToEnd : public testing::Test {
protected:
    // Presses, plays the speech into the microphone, releases, and polls like the engine thread
    // (every 50 ms while processing) until the job's final text is in.
    void dictate(dictation::DictationEngine& engine, testutil::PipeMicrophone& mic, const Speech& speech) {
        auto pressed = engine.handle_hotkey_press();
        ASSERT_TRUE(pressed) << pressed.error();
        ASSERT_EQ(pressed->status, "Gravando…");
        const std::size_t wavs_before = stt->received_wavs().size();
        mic.play(speech.samples);
        // The source reads the FIFO as fast as it is filled and hands the audio on at once; wait
        // until it has read everything, then leave the stream time to deliver the last chunks.
        ASSERT_TRUE(mic.wait_read());
        std::this_thread::sleep_for(400ms);
        auto released = engine.handle_hotkey_release();
        ASSERT_TRUE(released) << released.error();
        ASSERT_EQ(released->status, "Transcrevendo…");
        ASSERT_TRUE(eventually(15s, [&] {
            engine.poll_job();
            return !engine.is_processing();
        }));
        // The recording that reached the transcriber holds the whole sentence at 16 kHz.
        auto wavs = stt->received_wavs();
        ASSERT_EQ(wavs.size(), wavs_before + 1);
        const double spoken = static_cast<double>(speech.samples.size()) / speech.rate;
        const double heard = static_cast<double>(wavs.back().size() - 44) / 2.0 / 16000.0;
        EXPECT_GE(heard, spoken * 0.9) << "spoken " << spoken << " s, heard " << heard << " s";
    }

    testutil::ScopedXdgHome home;
    testutil::TempDir dir;
    std::shared_ptr<testutil::FakeSpeechToText> stt = std::make_shared<testutil::FakeSpeechToText>();
};

TEST_F(DictationEndToEnd, SpokenTextIsCorrectedStyledPastedAndRecorded) {
    REQUIRE_SERVICES();
    auto speech = speak(dir.path(), "deploy to kubernetes now");
    ASSERT_TRUE(speech) << "espeak-ng could not make the speech WAV";
    testutil::PipeMicrophone mic(dir.path(), speech->rate);
    ASSERT_TRUE(mic.ok()) << mic.error();
    testutil::PasteTarget window;
    ASSERT_TRUE(window.ok());

    // Kept for the process: the style client holds its connection open, which would make a
    // server stopped here wait for it.
    static testutil::FakeCloud cloud;
    testutil::ScriptedAnswer styled;
    styled.body = R"({"text":"  Deploy to Kubernetes now.\n"})";
    cloud.script("/transform", styled);

    stt->set_default_transcript(" deploy to kubernets now ");
    config::Config config = config::default_config();
    config.mic_device = mic.name();
    config.prompt_mode = config::PromptMode::Formal;
    config.api_token = "e2e-token";
    config.transcription_endpoint = cloud.base_url();
    config.dictionary_terms = {"Kubernetes"};

    auto created = dictation::DictationEngine::create(config, stt);
    ASSERT_TRUE(created) << created.error();
    auto& engine = *created.value();

    // 1. Styled by the cloud service.
    dictate(engine, mic, *speech);
    EXPECT_EQ(engine.snapshot().status, "Colado 25 caracteres");
    EXPECT_EQ(window.next_paste(), "Deploy to Kubernetes now.");
    std::vector<testutil::RecordedRequest> style;
    for (auto& r : cloud.requests()) {
        if (r.path == "/transform") style.push_back(r);
    }
    ASSERT_EQ(style.size(), 1u);
    EXPECT_EQ(style[0].header("authorization"), "Bearer e2e-token");
    auto body = nlohmann::json::parse(style[0].body);
    EXPECT_EQ(body["text"], "deploy to Kubernetes now");  // the dictionary ran before the style
    EXPECT_EQ(body["promptMode"], "formal");
    EXPECT_EQ(body["telemetry"]["words"], 4);
    EXPECT_EQ(body["telemetry"]["ok"], true);
    EXPECT_GT(body["telemetry"]["durationMs"], 1000);

    // 2. The same words with the style "fast": pasted as corrected, and counted in the queue.
    auto fast = config;
    fast.prompt_mode = config::PromptMode::Fast;
    ASSERT_TRUE(engine.apply_config(fast));
    dictate(engine, mic, *speech);
    EXPECT_EQ(engine.snapshot().status, "Colado 24 caracteres");
    EXPECT_EQ(window.next_paste(), "deploy to Kubernetes now");

    auto lines = history_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["text"], "Deploy to Kubernetes now.");
    EXPECT_EQ(lines[0]["promptMode"], "formal");
    EXPECT_EQ(lines[1]["text"], "deploy to Kubernetes now");
    EXPECT_EQ(lines[1]["promptMode"], "fast");
    EXPECT_EQ(lines[1]["wordCount"], 4);
    EXPECT_GT(lines[1]["durationSecs"].get<double>(), 1.0);

    // Only the "fast" dictation left an event: the styled one carried its usage in the request.
    const auto queue_file = telemetry::queue_path();
    ASSERT_TRUE(eventually(5s, [&] { return std::filesystem::exists(queue_file); }));
    std::ifstream in(queue_file);
    auto queued = nlohmann::json::parse(in);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["mode"], "fast");
    EXPECT_EQ(queued[0]["ok"], true);
    EXPECT_EQ(queued[0]["words"], 4);
    EXPECT_FALSE(queued[0].contains("errorCode"));
}

TEST_F(DictationEndToEnd, WarmMicrophoneInPrivacyLow) {
    REQUIRE_SERVICES();
    auto speech = speak(dir.path(), "hello world");
    ASSERT_TRUE(speech);
    testutil::PipeMicrophone mic(dir.path(), speech->rate);
    ASSERT_TRUE(mic.ok()) << mic.error();
    testutil::PasteTarget window;
    ASSERT_TRUE(window.ok());

    stt->set_default_transcript("hello world");
    config::Config config = config::default_config();
    config.mic_device = mic.name();
    config.privacy_mode = config::PrivacyMode::Low;

    auto created = dictation::DictationEngine::create(config, stt);
    ASSERT_TRUE(created) << created.error();
    auto& engine = *created.value();
    ASSERT_TRUE(engine.input_level());

    // Audio while no recording runs is not kept.
    mic.play(std::vector<std::int16_t>(speech->rate * 2, 9000));
    ASSERT_TRUE(mic.wait_read());
    std::this_thread::sleep_for(300ms);
    dictate(engine, mic, *speech);
    EXPECT_EQ(engine.snapshot().status, "Colado 11 caracteres");
    EXPECT_EQ(window.next_paste(), "hello world");
    auto wavs = stt->received_wavs();
    ASSERT_FALSE(wavs.empty());
    const double heard = static_cast<double>(wavs.back().size() - 44) / 2.0 / 16000.0;
    const double spoken = static_cast<double>(speech->samples.size()) / speech->rate;
    EXPECT_LT(heard, spoken + 0.7);
}

TEST_F(DictationEndToEnd, WarmMicrophoneThatWasUnpluggedIsReopened) {
    REQUIRE_SERVICES();
    auto speech = speak(dir.path(), "hello world");
    ASSERT_TRUE(speech);
    testutil::PasteTarget window;
    ASSERT_TRUE(window.ok());
    stt->set_default_transcript("hello world");

    auto first = std::make_unique<testutil::PipeMicrophone>(dir.path(), speech->rate);
    ASSERT_TRUE(first->ok()) << first->error();
    config::Config config = config::default_config();
    config.mic_device = first->name();
    config.privacy_mode = config::PrivacyMode::Low;
    auto created = dictation::DictationEngine::create(config, stt);
    ASSERT_TRUE(created) << created.error();
    auto& engine = *created.value();

    // The microphone goes away (its warm stream ends) and comes back under the same name.
    first.reset();
    std::this_thread::sleep_for(300ms);
    testutil::PipeMicrophone second(dir.path(), speech->rate, "mic2.fifo");
    ASSERT_TRUE(second.ok()) << second.error();

    dictate(engine, second, *speech);
    EXPECT_EQ(engine.snapshot().status, "Colado 11 caracteres");
    EXPECT_EQ(window.next_paste(), "hello world");
}

}  // namespace
