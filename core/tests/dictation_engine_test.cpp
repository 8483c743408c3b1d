// The dictation engine driven the way the shell's engine thread drives it: hotkey messages,
// configuration changes and polls, over a fake audio host, a scripted SpeechToText, a fake clock
// and job steps that only record.

#include "voxtera/dictation.hpp"

#include "fake_audio_host.hpp"
#include "fake_stt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace voxtera;
using namespace voxtera::dictation;
using namespace std::chrono_literals;
using testing::HasSubstr;

// These texts are compared with the engine's snapshots character for character, the ellipsis being
// the single character "…", so a change of wording in the engine has to be made here too.
constexpr const char* kRecording = "Gravando…";
constexpr const char* kTranscribing = "Transcrevendo…";
constexpr const char* kBusy = "Ainda processando a gravação anterior";
constexpr const char* kLost = "Processamento interrompido.";

// Gives n samples of a 220 Hz sine at 16000 samples per second, so tone(16000) is one second of
// sound and tone(8000) half a second. The peak of 8000 stays well inside the 16-bit range.
std::vector<std::int16_t> tone(std::size_t n) {
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 16000.0));
    }
    return s;
}

// What the jobs handed outside, shared with their threads.
struct Outside {
    // Guards the vectors below, which the job threads fill through the steps set up in EngineTest.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> pasted;
    std::vector<std::string> history_modes;
    std::vector<pipeline::UsageEvent> usage;
    // Atomic because the paste step reads it on the job's thread before it takes the mutex.
    std::atomic<bool> paste_throws{false};

    // The predicate is checked before the first wait, so usage recorded before the call counts as
    // well. Gives false if fewer than n events have arrived after 5 s.
    bool wait_usage(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 5s, [&] { return usage.size() >= n; });
    }
};

// Builds everything an engine needs, with defaults that lead to a successful dictation. A test
// changes config, host, stt or options first where creation should see the change, then calls
// make_engine and drives the engine by hand. Nothing polls in the background: a job's result
// reaches the snapshot only when the test polls or sends another hotkey message.
class EngineTest : public testing::Test {
protected:
    EngineTest() {
        // Nine characters but ten bytes in UTF-8, since "á" takes two. The status "Colado 9
        // caracteres" in the tests below therefore also shows that characters are counted, not
        // bytes.
        stt->set_default_transcript("olá mundo");
        options.audio_host = host;
        // Reads the member at each call, so time stands still until a test adds to clock_now.
        options.now = [this] { return clock_now; };
        // A job runs on a detached thread that nobody joins, so it can outlive the engine and even
        // the fixture. With spawn_works off it gives false and the body is never run.
        options.spawn = [this](std::function<void()> body) {
            if (!spawn_works) return false;
            std::thread(std::move(body)).detach();
            return true;
        };
        // The defaults have to come first: assigned later, they would overwrite the recording
        // steps below.
        options.steps = pipeline::default_steps();
        // The steps capture this shared pointer by value instead of the fixture, so a detached job
        // that is still running after the test keeps Outside alive.
        auto o = outside;
        // The brackets mark text that went through styling: "olá mundo" becomes "[olá mundo]",
        // while unstyled text is pasted as it is.
        options.steps.style = [](const std::string& text, const config::Config&, std::string_view, std::uint32_t,
                                 double) -> expected<std::string, pipeline::StyleFailure> { return "[" + text + "]"; };
        options.steps.append_history = [o](const std::string&, std::string_view mode, double) {
            std::lock_guard lock(o->mutex);
            o->history_modes.emplace_back(mode);
            return expected<void, std::string>();
        };
        options.steps.paste = [o](const std::string& text) -> expected<void, std::string> {
            // Throws before the text is stored, so the job ends in the middle of its steps and
            // nothing is added to pasted.
            if (o->paste_throws) throw std::runtime_error("paste thread could not start");
            std::lock_guard lock(o->mutex);
            o->pasted.push_back(text);
            return {};
        };
        options.steps.record_usage = [o](const config::Config&, pipeline::UsageEvent e) {
            std::lock_guard lock(o->mutex);
            o->usage.push_back(std::move(e));
            // Wakes wait_usage, which checks the count again under the same mutex.
            o->cv.notify_all();
        };
        config.transcription_endpoint = "http://127.0.0.1:9";
    }

    // Creates the engine from config and options as they are at the time of the call. A failed
    // creation is recorded as a test failure and gives null, so tests that expect creation to fail
    // call DictationEngine::create themselves.
    std::unique_ptr<DictationEngine> make_engine() {
        auto engine = DictationEngine::create(config, stt, options);
        EXPECT_TRUE(engine) << engine.error();
        return engine ? std::move(engine.value()) : nullptr;
    }

    // Feeds `samples` to the capture stream that is open now and waits until it was delivered.
    void speak(const std::vector<std::int16_t>& samples) {
        // The newest stream is the one that gets the samples, so a recording or a warm stream must
        // have been opened before. The assertion leaves only this helper; the calling test goes
        // on.
        auto stream = host->last_stream();
        ASSERT_TRUE(stream);
        stream->push(samples);
        stream->drain();
    }

    // Polls like the engine thread until the job is gone (at most 5 s).
    void poll_until_idle(DictationEngine& e) {
        for (int i = 0; i < 1000 && e.is_processing(); ++i) {
            e.poll_job();
            // Asked again after the poll so that the loop does not sleep once the job is gone.
            // 1000 rounds of 5 ms make up the 5 s limit.
            if (e.is_processing()) std::this_thread::sleep_for(5ms);
        }
        ASSERT_FALSE(e.is_processing());
    }

    // The only input device at first: 16 kHz, mono, 16-bit, the same rate that tone assumes, so
    // the number of samples divided by 16000 is the duration in seconds.
    std::shared_ptr<testutil::FakeAudioHost> host =
        testutil::make_fake_host({16000, 1, audio::host::SampleFormat::I16, {}});
    std::shared_ptr<testutil::FakeSpeechToText> stt = std::make_shared<testutil::FakeSpeechToText>();
    std::shared_ptr<Outside> outside = std::make_shared<Outside>();
    config::Config config = config::default_config();
    EngineOptions options;
    std::chrono::steady_clock::time_point clock_now{};
    bool spawn_works = true;
};

// The whole path of a hold-to-talk dictation: creation, press, audio, release, job, paste and
// usage, with the counters of the fakes read at each stage.
TEST_F(EngineTest, HoldPressReleasePastes) {
    auto e = make_engine();
    EXPECT_EQ(e->snapshot().status, "Pronto");
    // Warming up belongs to creation and preloading to the press, which is why the two counters
    // are checked at different points.
    EXPECT_EQ(stt->calls().warm_up, 1u);
    // In high privacy no stream is open between recordings, so there is no level to give.
    EXPECT_FALSE(e->input_level());

    auto pressed = e->handle_hotkey_press();
    ASSERT_TRUE(pressed);
    EXPECT_TRUE(pressed->is_recording);
    EXPECT_EQ(pressed->status, kRecording);
    EXPECT_EQ(stt->calls().preload, 1u);
    EXPECT_EQ(host->stream_count(), 1u);
    EXPECT_EQ(host->wakes->load(), 1);  // start tone
    EXPECT_TRUE(e->input_level());

    // A second press while recording changes nothing.
    ASSERT_TRUE(e->handle_hotkey_press());
    EXPECT_EQ(host->stream_count(), 1u);

    speak(tone(16000));
    // The clock moves by 1.5 s while only 1 s of audio was delivered. The two differ on purpose:
    // the duration of 1.0 checked further down can only come from the samples.
    clock_now += 1500ms;
    auto released = e->handle_hotkey_release();
    ASSERT_TRUE(released);
    EXPECT_FALSE(released->is_recording);
    // The processing state is already set in the snapshot that the release returns, before any
    // poll.
    EXPECT_TRUE(released->is_processing);
    EXPECT_EQ(released->status, kTranscribing);
    EXPECT_EQ(host->wakes->load(), 2);  // stop tone
    EXPECT_TRUE(host->last_stream()->closed());
    EXPECT_FALSE(e->input_level());

    poll_until_idle(*e);
    EXPECT_EQ(e->snapshot().status, "Colado 9 caracteres");
    EXPECT_FALSE(e->snapshot().is_processing);
    EXPECT_THAT(outside->pasted, testing::ElementsAre("olá mundo"));
    // Usage is handed over after the final text, so an idle engine does not mean that the event
    // has been stored. Reading usage[0] without this wait could find an empty vector.
    ASSERT_TRUE(outside->wait_usage(1));
    EXPECT_EQ(outside->usage[0].duration_secs, 1.0);  // the recording's length on success

    // A release while idle changes nothing; polling without a job gives false.
    ASSERT_TRUE(e->handle_hotkey_release());
    EXPECT_FALSE(e->poll_job());
    EXPECT_EQ(e->snapshot().status, "Colado 9 caracteres");
}

// One call does both jobs and goes by the engine's state: it starts a recording when idle and ends
// it when recording.
TEST_F(EngineTest, ToggleStartsAndStops) {
    auto e = make_engine();
    auto started = e->handle_hotkey_toggle();
    ASSERT_TRUE(started);
    EXPECT_TRUE(started->is_recording);
    speak(tone(8000));
    auto stopped = e->handle_hotkey_toggle();
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->is_processing);
    poll_until_idle(*e);
    EXPECT_EQ(e->snapshot().status, "Colado 9 caracteres");
}

TEST_F(EngineTest, PressWhileProcessingIsBusyAndOpensNothing) {
    auto e = make_engine();
    // The job stops inside the transcription until release_transcriptions, which keeps the engine
    // processing for as long as the test needs, without relying on timing.
    stt->hold_transcriptions();
    ASSERT_TRUE(e->handle_hotkey_press());
    speak(tone(16000));
    ASSERT_TRUE(e->handle_hotkey_release());
    // Makes sure that the job has reached the transcription before the presses are tried.
    ASSERT_TRUE(stt->wait_for_transcribe_calls(1));

    // Press and toggle have to answer alike while a job runs, so both go through the same checks
    // by member pointer.
    for (auto op : {&DictationEngine::handle_hotkey_press, &DictationEngine::handle_hotkey_toggle}) {
        auto busy = ((*e).*op)();
        ASSERT_TRUE(busy);  // a snapshot, not an error
        EXPECT_EQ(busy->status, kBusy);
        EXPECT_TRUE(busy->is_processing);
        EXPECT_FALSE(busy->is_recording);
    }
    ASSERT_TRUE(e->handle_hotkey_release());
    // Still the stream and the preload of the first press: a busy answer comes without touching
    // the microphone or the speech-to-text front.
    EXPECT_EQ(host->stream_count(), 1u);
    EXPECT_EQ(stt->calls().preload, 1u);

    // Has to come before poll_until_idle, which would otherwise run into its 5 s limit with the
    // job still held.
    stt->release_transcriptions();
    poll_until_idle(*e);
    EXPECT_EQ(e->snapshot().status, "Colado 9 caracteres");
}

// A finished job whose result is still waiting must not count as busy: the press takes the waiting
// result first and then starts recording.
TEST_F(EngineTest, PressRightAfterTheFinalTextStartsANewRecording) {
    auto e = make_engine();
    ASSERT_TRUE(e->handle_hotkey_press());
    speak(tone(16000));
    ASSERT_TRUE(e->handle_hotkey_release());
    // The job has sent its final text (the usage hand-over comes after it), not yet polled.
    ASSERT_TRUE(outside->wait_usage(1));
    // The job is over, but the engine learns that only by reading the messages, so it still
    // reports processing here.
    ASSERT_TRUE(e->is_processing());
    auto pressed = e->handle_hotkey_press();
    ASSERT_TRUE(pressed);
    EXPECT_TRUE(pressed->is_recording);
    EXPECT_FALSE(pressed->is_processing);
    EXPECT_EQ(pressed->status, kRecording);
    EXPECT_EQ(host->stream_count(), 2u);
}

// The paste step throws, so the job ends without sending a final text. The engine has to notice
// that and leave the processing state by itself.
TEST_F(EngineTest, JobThatDiesIsReportedAsInterrupted) {
    auto e = make_engine();
    outside->paste_throws = true;
    ASSERT_TRUE(e->handle_hotkey_press());
    speak(tone(16000));
    ASSERT_TRUE(e->handle_hotkey_release());
    poll_until_idle(*e);
    EXPECT_EQ(e->snapshot().status, kLost);

    // The engine is usable again.
    outside->paste_throws = false;
    // Shows that the lost job left nothing behind that would make the next press answer "busy".
    auto again = e->handle_hotkey_press();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->is_recording);
}

// The text for a lost job does not replace the busy answer that the user's later press put in the
// status.
TEST_F(EngineTest, JobThatDiesWhileBusyTextIsShownKeepsIt) {
    auto e = make_engine();
    outside->paste_throws = true;
    stt->hold_transcriptions();
    ASSERT_TRUE(e->handle_hotkey_press());
    speak(tone(16000));
    ASSERT_TRUE(e->handle_hotkey_release());
    ASSERT_TRUE(stt->wait_for_transcribe_calls(1));
    e->poll_job();  // takes the job's own "Transcrevendo…"
    ASSERT_EQ(e->handle_hotkey_press()->status, kBusy);
    stt->release_transcriptions();
    poll_until_idle(*e);
    EXPECT_EQ(e->snapshot().status, kBusy);
}

// When the job's thread is refused, the release still returns a snapshot and the loss is reported
// by the next poll, the same way as for a job that died.
TEST_F(EngineTest, ThreadThatCannotStartIsALostJobNotACrash) {
    auto e = make_engine();
    spawn_works = false;
    ASSERT_TRUE(e->handle_hotkey_press());
    speak(tone(16000));
    auto released = e->handle_hotkey_release();
    ASSERT_TRUE(released);
    // A single poll is enough, with no waiting loop, because no thread was ever started.
    EXPECT_TRUE(e->poll_job());
    EXPECT_FALSE(e->is_processing());
    EXPECT_EQ(e->snapshot().status, kLost);
    spawn_works = true;
    EXPECT_TRUE(e->handle_hotkey_press()->is_recording);
}

TEST_F(EngineTest, RecordingStateLostLeavesTheEngineIdle) {
    auto e = make_engine();
    ASSERT_TRUE(e->handle_hotkey_press());
    // Takes the capture away while the engine still believes it is recording, a state that the
    // hotkey calls alone do not produce here.
    e->lose_capture_for_testing();
    auto released = e->handle_hotkey_release();
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error(), "Recording state was lost.");
    // The error return must not leave the processing flag set: there is no job whose end could
    // clear it.
    EXPECT_FALSE(e->is_processing());
    EXPECT_FALSE(e->snapshot().is_recording);
    // Later presses record again instead of answering "busy" for ever.
    auto pressed = e->handle_hotkey_press();
    ASSERT_TRUE(pressed);
    EXPECT_TRUE(pressed->is_recording);
}

// With no samples there is no audio length to report, so the usage event carries the time between
// press and release, here 0 s to 2.5 s on the fake clock.
TEST_F(EngineTest, WallTimeComesFromTheClock) {
    auto e = make_engine();
    ASSERT_TRUE(e->handle_hotkey_press());
    clock_now += 2500ms;
    ASSERT_TRUE(e->handle_hotkey_release());  // nothing was spoken
    poll_until_idle(*e);
    EXPECT_EQ(e->snapshot().status, "Nenhum áudio capturado.");
    ASSERT_TRUE(outside->wait_usage(1));
    EXPECT_EQ(outside->usage[0].error_code, "dictation.empty_audio");
    EXPECT_DOUBLE_EQ(outside->usage[0].duration_secs, 2.5);
}

TEST_F(EngineTest, CaptureFailureStaysIdleAndTellsTheUserWhatToCheck) {
    // Can be set before creation because a high-privacy engine opens no stream until the first
    // press.
    host->start_error = "device busy";
    auto e = make_engine();
    auto pressed = e->handle_hotkey_press();
    ASSERT_FALSE(pressed);
    EXPECT_EQ(pressed.error(), "Failed to start recording: Failed to start stream: device busy");
    // The explanation for the user goes into the separate failure field; the status stays what it
    // was before the press.
    EXPECT_EQ(e->snapshot().status, "Pronto");
    EXPECT_FALSE(e->snapshot().is_recording);
    EXPECT_EQ(e->snapshot().failure,
              "Não foi possível gravar (Failed to start stream: device busy). Verifique o microfone "
              "escolhido nas configurações e se o PulseAudio ou o PipeWire está em execução.");
    // Neither the preload nor the start tone happens when the stream cannot start, so the user
    // hears no signal for a recording that does not exist.
    EXPECT_EQ(stt->calls().preload, 0u);
    EXPECT_EQ(host->wakes->load(), 0);
    EXPECT_FALSE(e->handle_hotkey_toggle());

    // No device at all (no sound server answers either): the same, with what to check for that.
    host->start_error.reset();
    // Kept so that the same host can get its microphone back at the end of the test.
    const auto devices = host->devices;
    const auto default_id = host->default_id;
    host->default_id.reset();
    host->devices.clear();
    ASSERT_FALSE(e->handle_hotkey_toggle());
    EXPECT_EQ(e->snapshot().failure,
              "Não foi possível gravar: nenhum microfone disponível. Verifique se o PulseAudio ou o "
              "PipeWire está em execução e se há um microfone conectado.");
    EXPECT_EQ(e->snapshot().to_json()["failure"], *e->snapshot().failure);

    // A recording that starts clears it.
    host->devices = devices;
    host->default_id = default_id;
    ASSERT_TRUE(e->handle_hotkey_press());
    EXPECT_EQ(e->snapshot().failure, std::nullopt);
}

TEST_F(EngineTest, NoAudioOutputMeansNoTones) {
    host->output_error = "no sink";
    // The capture has to begin before make_engine, because the message is written during creation.
    testing::internal::CaptureStderr();
    auto e = make_engine();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err,
                HasSubstr("[sound] Continuing without notification sounds: Failed to open audio output: no sink\n"));
    ASSERT_TRUE(e->handle_hotkey_press());
    speak(tone(16000));
    ASSERT_TRUE(e->handle_hotkey_release());
    poll_until_idle(*e);
    EXPECT_EQ(e->snapshot().status, "Colado 9 caracteres");
    // Each tone wakes the output once, so zero means that none was played, while the dictation
    // itself went through as usual.
    EXPECT_EQ(host->wakes->load(), 0);
}

TEST_F(EngineTest, SampleLimitTruncatesAndIsLoggedOnce) {
    auto e = make_engine();
    ASSERT_TRUE(e->handle_hotkey_press());
    auto chunk = tone(16000 * 10);
    // Each chunk is 160000 samples, so 2080000 are offered. The limit is 120 × 16000 = 1920000,
    // and the last chunk is dropped whole.
    for (int i = 0; i < 13; ++i) speak(chunk);  // 130 s offered, 120 s kept
    // Begins only after all the audio was delivered, so the line expected below must be written at
    // the release or later, not while samples arrive.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(e->handle_hotkey_release());
    poll_until_idle(*e);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e->snapshot().status, "Colado 9 caracteres (gravação limitada a 2 min)");
    const std::string line = "[dictation] recording hit 120s sample limit; later audio was dropped\n";
    ASSERT_THAT(err, HasSubstr(line));
    // The first and the last match are at the same place only if the line occurs exactly once.
    EXPECT_EQ(err.find(line), err.rfind(line));
    EXPECT_THAT(err, HasSubstr("samples=1920000 "));
}

TEST_F(EngineTest, DroppedWhileRecordingOrProcessing) {
    // In high privacy the stream belongs to the recording, in low privacy it is the warm one.
    // Dropping the engine has to close it in both cases.
    for (auto privacy : {config::PrivacyMode::High, config::PrivacyMode::Low}) {
        config.privacy_mode = privacy;
        auto e = make_engine();
        ASSERT_TRUE(e->handle_hotkey_press());
        speak(tone(1600));
        e.reset();  // recording: the capture closes
        EXPECT_TRUE(host->last_stream()->closed());
    }
    // Processing: the job runs on with its own references and its sends go nowhere.
    config.privacy_mode = config::PrivacyMode::High;
    stt->hold_transcriptions();
    auto e = make_engine();
    ASSERT_TRUE(e->handle_hotkey_press());
    speak(tone(16000));
    ASSERT_TRUE(e->handle_hotkey_release());
    ASSERT_TRUE(stt->wait_for_transcribe_calls(1));
    // The engine is destroyed while the job is held in the transcription, so all that the job
    // still does happens without an engine.
    e.reset();
    stt->release_transcriptions();
    // The event can arrive only if the job went on to its last step after the engine was gone.
    ASSERT_TRUE(outside->wait_usage(1));
}

// ---- Configuration changes ----------------------------------------------------------------

TEST_F(EngineTest, StyleChangeWhileRecordingIsUsedByThatRecording) {
    config.api_token = "tok";
    auto e = make_engine();
    ASSERT_TRUE(e->handle_hotkey_press());
    auto c = config;
    // Set between press and release, so the brackets and the "formal" history entry below show
    // that the style is not fixed when the recording starts.
    c.prompt_mode = config::PromptMode::Formal;
    auto applied = e->apply_config(c);
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->prompt_mode, config::PromptMode::Formal);
    EXPECT_TRUE(applied->is_recording);
    speak(tone(16000));
    ASSERT_TRUE(e->handle_hotkey_release());
    poll_until_idle(*e);
    EXPECT_THAT(outside->pasted, testing::ElementsAre("[olá mundo]"));
    EXPECT_THAT(outside->history_modes, testing::ElementsAre("formal"));
}

TEST_F(EngineTest, ChangesWhileProcessing) {
    auto e = make_engine();
    stt->hold_transcriptions();
    ASSERT_TRUE(e->handle_hotkey_press());
    speak(tone(16000));
    ASSERT_TRUE(e->handle_hotkey_release());

    // The running job keeps its copy; the engine takes the new style at once.
    auto styled = config;
    styled.prompt_mode = config::PromptMode::Yoda;
    ASSERT_TRUE(e->apply_config(styled));
    EXPECT_EQ(e->snapshot().prompt_mode, config::PromptMode::Yoda);

    // Each round starts from the style already applied and changes one capture setting, first the
    // microphone, then the privacy mode. A refusal can therefore only come from that one setting.
    for (int which = 0; which < 2; ++which) {
        auto c = styled;
        if (which == 0)
            c.mic_device = "Other Mic";
        else
            c.privacy_mode = config::PrivacyMode::Low;
        auto refused = e->apply_config(c);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Stop the current recording before changing settings.");
    }
    // A refused change leaves the engine's settings as they were and opens no further stream.
    EXPECT_EQ(e->snapshot().privacy_mode, config::PrivacyMode::High);
    EXPECT_EQ(e->snapshot().mic_device, std::nullopt);
    EXPECT_EQ(host->stream_count(), 1u);

    stt->release_transcriptions();
    poll_until_idle(*e);
    EXPECT_EQ(e->snapshot().status, "Colado 9 caracteres");
    // The job records "fast", the mode in force at the release, although the engine itself has
    // been on Yoda since then.
    EXPECT_THAT(outside->history_modes, testing::ElementsAre("fast"));
}

// The refusal holds during a recording as well, and the recording goes on undisturbed.
TEST_F(EngineTest, MicChangeWhileRecordingIsRefused) {
    auto e = make_engine();
    ASSERT_TRUE(e->handle_hotkey_press());
    auto c = config;
    c.mic_device = "Other Mic";
    auto refused = e->apply_config(c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Stop the current recording before changing settings.");
    EXPECT_TRUE(e->snapshot().is_recording);
}

TEST_F(EngineTest, PrivacyLowKeepsTheMicrophoneOpen) {
    auto e = make_engine();
    auto low = config;
    low.privacy_mode = config::PrivacyMode::Low;
    auto applied = e->apply_config(low);
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->privacy_mode, config::PrivacyMode::Low);
    // The stream is opened by apply_config itself, before any press.
    ASSERT_EQ(host->stream_count(), 1u);
    auto warm = host->last_stream();
    EXPECT_FALSE(warm->closed());
    EXPECT_TRUE(e->input_level());

    // Audio while idle is not kept; audio while recording is.
    speak(tone(16000));
    ASSERT_TRUE(e->handle_hotkey_press());
    speak(tone(8000));
    ASSERT_TRUE(e->handle_hotkey_release());
    poll_until_idle(*e);
    EXPECT_EQ(e->snapshot().status, "Colado 9 caracteres");
    ASSERT_TRUE(outside->wait_usage(1));
    // 8000 samples at 16000 per second are 0.5 s. Had the 16000 samples spoken while idle been
    // kept, this would be 1.5.
    EXPECT_DOUBLE_EQ(outside->usage[0].duration_secs, 0.5);
    EXPECT_FALSE(warm->closed());
    // The recording used the warm stream, and its end left that stream open.
    EXPECT_EQ(host->stream_count(), 1u);

    // Back to "high": the warm stream is stopped; the next recording opens its own.
    ASSERT_TRUE(e->apply_config(config));
    EXPECT_TRUE(warm->closed());
    EXPECT_FALSE(e->input_level());
    ASSERT_TRUE(e->handle_hotkey_press());
    EXPECT_EQ(host->stream_count(), 2u);
}

TEST_F(EngineTest, WarmStreamThatCannotOpenKeepsThePreviousConfiguration) {
    auto low = config;
    low.privacy_mode = config::PrivacyMode::Low;
    auto e = make_engine();
    ASSERT_TRUE(e->apply_config(low));
    auto first = host->last_stream();

    // Switching the microphone opens the new stream before closing the old one: a failure
    // leaves the old one working.
    host->devices.push_back({"fake-1", "Other Mic", {16000, 1, audio::host::SampleFormat::I16, {}}, std::nullopt});
    // Set only now, because the first warm stream had to open normally.
    host->build_error = "server busy";
    auto other = low;
    other.mic_device = "Other Mic";
    auto refused = e->apply_config(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed to open warm microphone stream: Failed to build warm input stream: server busy");
    EXPECT_EQ(e->snapshot().mic_device, std::nullopt);
    EXPECT_FALSE(first->closed());

    host->build_error.reset();
    ASSERT_TRUE(e->apply_config(other));
    EXPECT_EQ(e->snapshot().mic_device, "Other Mic");
    EXPECT_TRUE(first->closed());
    // Shows that the new stream really belongs to the chosen device and not to the default one.
    EXPECT_EQ(host->last_stream()->device_id, "fake-1");
}

// The new mode is taken over only once its stream is open: after a failure the engine is still in
// high privacy, with no stream and no level.
TEST_F(EngineTest, HighToLowFailureKeepsHigh) {
    auto e = make_engine();
    host->build_error = "nope";
    auto low = config;
    low.privacy_mode = config::PrivacyMode::Low;
    ASSERT_FALSE(e->apply_config(low));
    EXPECT_EQ(e->snapshot().privacy_mode, config::PrivacyMode::High);
    EXPECT_FALSE(e->input_level());
}

TEST_F(EngineTest, CreateInLowOpensTheWarmStreamOrFails) {
    config.privacy_mode = config::PrivacyMode::Low;
    {
        // The inner block destroys the engine at its end, which the closed stream after it depends
        // on.
        auto e = make_engine();
        EXPECT_EQ(host->stream_count(), 1u);
        EXPECT_TRUE(e->input_level());
    }
    EXPECT_TRUE(host->last_stream()->closed());  // dropping the engine closes it

    auto no_stt = DictationEngine::create(config, nullptr, options);
    ASSERT_FALSE(no_stt);
    EXPECT_EQ(no_stt.error(), "No speech-to-text front was given.");

    // In low privacy the warm stream is part of creation, so a failure to build it makes create
    // fail instead of giving an engine without a microphone.
    host->build_error = "gone";
    auto failed = DictationEngine::create(config, stt, options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to open warm microphone stream: Failed to build warm input stream: gone");
}

TEST_F(EngineTest, DeadWarmStreamIsReopenedAtTheNextRecording) {
    config.privacy_mode = config::PrivacyMode::Low;
    auto e = make_engine();
    // Ends the warm stream from the device's side. The engine replaces it at the next press, so
    // the count goes from 1 to 2.
    host->last_stream()->fail("device removed");

    ASSERT_TRUE(e->handle_hotkey_press());
    ASSERT_EQ(host->stream_count(), 2u);
    speak(tone(16000));
    ASSERT_TRUE(e->handle_hotkey_release());
    poll_until_idle(*e);
    EXPECT_EQ(e->snapshot().status, "Colado 9 caracteres");

    // A reopen that fails is reported and retried at the next press.
    host->last_stream()->fail("device removed again");
    host->build_error = "no device";
    // Here the dead stream cannot be replaced, so the press fails and the engine stays idle. Once
    // the host works again, the next press tries anew and succeeds.
    auto failed = e->handle_hotkey_press();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), HasSubstr("Failed to start recording: "));
    EXPECT_FALSE(e->snapshot().is_recording);
    host->build_error.reset();
    ASSERT_TRUE(e->handle_hotkey_press());
    EXPECT_TRUE(e->snapshot().is_recording);
}

// ---- Snapshots ----------------------------------------------------------------------------

TEST(EngineSnapshot, JsonKeysInOrderWithoutTheToken) {
    config::Config c = config::default_config();
    c.mic_device = "USB Mic";
    c.dictionary_terms = {"Kubernetes", "R&D"};
    c.api_token = "secret-token";
    c.hotkey_mode = config::HotkeyMode::Toggle;
    auto s = EngineSnapshot::from_config(c, "Starting...");
    EXPECT_FALSE(s.is_recording);
    EXPECT_FALSE(s.is_processing);
    const std::string json = s.to_json().dump();
    // Compares the whole text, which fixes the order of the keys and also shows that "failure" is
    // left out when there is none.
    EXPECT_EQ(json, std::string(R"({"micDevice":"USB Mic","privacyMode":"high","promptMode":"fast",)") +
                        R"("transcriptionEndpoint":")" + c.transcription_endpoint +
                        R"(","dictionaryTerms":["Kubernetes","R&D"],"isRecording":false,"isProcessing":false,)"
                        R"("hotkeyMode":"toggle","hotkey":"Right Alt","hasApiToken":true,)"
                        R"("showDictationIndicator":true,"status":"Starting..."})");
    EXPECT_THAT(json, testing::Not(HasSubstr("secret")));

    c.mic_device.reset();
    // A space, a tab and a no-break space: a token made up of white space only counts as not set.
    c.api_token = " \t\u00a0";
    auto blank = EngineSnapshot::from_config(c, "x").to_json();
    EXPECT_TRUE(blank["micDevice"].is_null());
    EXPECT_EQ(blank["hasApiToken"], false);
    EXPECT_EQ(s.clone(), s);
}

// Whether a token counts as set, the same for a snapshot built from settings and one whose
// settings were written over it. Bytes that are not UTF-8 are never white space: an overlong
// form of the space (C0 A0) once read as one where only the trim was applied.
TEST(EngineSnapshot, ATokenCountsAsSetByOneRule) {
    // The cases with \x escapes are bytes that are not valid UTF-8. E3 80, for example, is the
    // ideographic space without its last byte, so it is no white space and the token counts as
    // set.
    struct Case {
        std::string token;
        bool set;
    };
    for (const Case& c : std::vector<Case>{
             {"", false},
             {" \t\n", false},
             {"\u00a0\u3000\u2028", false},
             {" tok-123 ", true},
             {"\xC0\xA0", true},
             {" \xE3\x80", true},
             {"\xFF", true},
         }) {
        config::Config settings = config::default_config();
        settings.api_token = c.token;
        EXPECT_EQ(config::account_token_set(c.token), c.set) << testing::PrintToString(c.token);
        EXPECT_EQ(EngineSnapshot::from_config(settings, "x").has_api_token, c.set) << testing::PrintToString(c.token);
        // The second way to a snapshot: it starts from the default settings and gets the token
        // through take_settings, where the flag has to be worked out again by the same rule.
        EngineSnapshot patched = EngineSnapshot::from_config(config::default_config(), "x");
        patched.take_settings(settings);
        EXPECT_EQ(patched.has_api_token, c.set) << testing::PrintToString(c.token);
    }
}

// Settings written over a snapshot and read back give the same settings; what a snapshot does not
// carry comes from the base, and the flags, status and failure stay.
TEST(EngineSnapshot, SettingsRoundTripThroughASnapshot) {
    config::Config c;
    c.mic_device = "USB Mic";
    c.privacy_mode = config::PrivacyMode::Low;
    c.prompt_mode = config::PromptMode::TranslateKo;
    c.last_translate_mode = config::PromptMode::TranslateKo;
    c.transcription_endpoint = "https://worker.example";
    c.dictionary_terms = {"Voxtera"};
    c.hotkey_mode = config::HotkeyMode::Toggle;
    c.hotkey = "Ctrl + K";
    c.api_token = "tok";
    c.macos_onboarding_completed = true;
    c.show_dictation_indicator = false;

    // Starts from the defaults, so whatever matches c at the end must have come through
    // take_settings or from the base.
    EngineSnapshot s = EngineSnapshot::from_config(config::default_config(), "Gravando");
    s.is_recording = true;
    s.failure = "falhou";
    s.take_settings(c);
    EXPECT_TRUE(s.is_recording);
    EXPECT_EQ(s.status, "Gravando");
    EXPECT_EQ(s.failure, std::optional<std::string>("falhou"));

    // The base supplies the three settings that the snapshot cannot give back: the token, of which
    // it holds only a flag, the last translation mode and the onboarding mark.
    config::Config base = config::default_config();
    base.api_token = c.api_token;
    base.last_translate_mode = c.last_translate_mode;
    base.macos_onboarding_completed = c.macos_onboarding_completed;
    EXPECT_EQ(s.settings_over(base), c);
    // With a base that has no token the result has none either, since it cannot be recovered from
    // the snapshot.
    EXPECT_EQ(s.settings_over(config::default_config()).api_token, "");
}

}  // namespace

// Stands after the unnamed namespace but can still use EngineTest and its using directives,
// because the names of an unnamed namespace stay visible in the rest of the source file.
TEST_F(EngineTest, AFailedDictationIsKeptInTheSnapshotUntilTheNextRecording) {
    const std::string offline_message = "download encoder-model.int8.onnx: Could not resolve host: hub.example";
    // Before "::" only namespaces, types and templates are looked up, so this names the namespace
    // although the fixture has a member called stt.
    const stt::ModelFailure offline{stt::ModelProblem::NoConnection, offline_message, {}};
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string> failure;
    };
    // The order matters: all cases share one engine, so from the second on, each press has the
    // failure of the case before it to clear.
    const Case cases[] = {
        {"no model, no network: what happened and what to do",
         [&] {
             // The error and the recorded model failure carry the same message, which ties them to
             // one attempt, so the detailed user text is chosen. In the next case the messages
             // differ and the recorded failure is ignored.
             stt->push_error(offline_message);
             stt->set_model_failure(offline);
         },
         stt::user_text(offline)},
        {"a model failure of another attempt keeps the usual text",
         [&] {
             stt->push_error("download vocab.txt: HTTP status 503");
             stt->set_model_failure(offline);
         },
         "STT local: download vocab.txt: HTTP status 503. Na primeira ditação o modelo (~640 MB) é baixado uma "
         "vez para este computador."},
        {"silence", [&] { stt->set_model_failure(std::nullopt); }, "Nenhum áudio capturado."},
        {"a success", [&] { stt->push_transcript("olá"); }, std::nullopt},
    };
    auto e = make_engine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto pressed = e->handle_hotkey_press();
        ASSERT_TRUE(pressed);
        EXPECT_EQ(pressed->failure, std::nullopt) << "a new recording clears the last failure";
        // Without audio the recording stays empty, which is what brings about the text expected
        // for this case.
        if (std::string(c.name) != "silence") speak(tone(16000));
        ASSERT_TRUE(e->handle_hotkey_release());
        poll_until_idle(*e);
        const EngineSnapshot s = e->snapshot();
        EXPECT_EQ(s.failure, c.failure);
        if (c.failure) {
            EXPECT_EQ(s.status, *c.failure);
            // A missing key gives the empty string here, so the check fails with a readable
            // difference instead of an exception.
            EXPECT_EQ(s.to_json().value("failure", ""), *c.failure);
        } else {
            // Without a failure the key is absent, not null, unlike "micDevice", which is written
            // as null when no microphone is chosen.
            EXPECT_FALSE(s.to_json().contains("failure"));
        }
    }
}
