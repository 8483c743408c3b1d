#pragma once
// The dictation engine: the recording state machine driven by the hotkey. It holds the settings
// in force, the shared speech front, the notification tones, the microphone capture (one-shot per
// recording in privacy mode "high", kept open between recordings in "low") and the job of the
// last finished recording. Owned and called by one thread only; no operation waits for the job,
// the speech model or the network.

#include "voxtera/audio/capture.hpp"
#include "voxtera/audio/host.hpp"
#include "voxtera/config.hpp"
#include "voxtera/dictation/channel.hpp"
#include "voxtera/dictation/pipeline.hpp"
#include "voxtera/expected.hpp"
#include "voxtera/sound.hpp"
#include "voxtera/stt.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace voxtera::dictation {

// The longest recording: 120 s of 16 kHz mono audio.
inline constexpr std::size_t kSampleLimit = 1'920'000;
inline constexpr int kSampleLimitSeconds = 120;

// What the rest of the system sees of the engine: the user-visible settings, the two activity
// flags and the status text. Never carries the account token.
struct EngineSnapshot {
    std::optional<std::string> mic_device;
    config::PrivacyMode privacy_mode;
    config::PromptMode prompt_mode;
    std::string transcription_endpoint;
    std::vector<std::string> dictionary_terms;
    bool is_recording = false;
    bool is_processing = false;
    config::HotkeyMode hotkey_mode;
    std::string hotkey;
    bool has_api_token = false;
    bool show_dictation_indicator = true;
    std::string status;
    // The user text of the last dictation when it failed, or of the recording that could not
    // start; cleared when a recording starts or a dictation succeeds. Written to JSON as
    // "failure" only when set.
    std::optional<std::string> failure;

    // A snapshot of `config` with `status` and both flags false (used before an engine exists).
    static EngineSnapshot from_config(const config::Config& config, std::string status);

    // The one mapping between the settings and a snapshot. `take_settings` writes every setting a
    // snapshot carries from `config` (the token only as `has_api_token`, see
    // config::account_token_set); the flags, status and failure stay. `settings_over` gives
    // `base` with those same settings replaced by this snapshot's; what a snapshot does not
    // carry (the token, the remembered translation style, the onboarding flag) stays `base`'s.
    void take_settings(const config::Config& config);
    config::Config settings_over(config::Config base) const;

    EngineSnapshot clone() const { return *this; }
    // {"micDevice", "privacyMode", "promptMode", "transcriptionEndpoint", "dictionaryTerms",
    //  "isRecording", "isProcessing", "hotkeyMode", "hotkey", "hasApiToken",
    //  "showDictationIndicator", "status"}, in this order, every key always written.
    nlohmann::ordered_json to_json() const;

    bool operator==(const EngineSnapshot&) const = default;
};

// The engine's ways out to the platform. `default_engine_options()` gives the real ones; tests
// swap the audio host (captures and tones), the clock, the thread starter and the job's steps.
struct EngineOptions {
    // Where captures are opened and tones are played.
    // Default binding: audio::host::default_host() (the PulseAudio host).
    std::shared_ptr<audio::host::AudioHost> audio_host;
    // The monotonic clock for the recording's wall time. Default binding: std::chrono::steady_clock::now.
    std::function<std::chrono::steady_clock::time_point()> now;
    // Starts `body` off the engine's thread; false when it could not be started (the body is
    // then dropped, which releases everything it holds).
    // Default binding: spawn_on_shared_executor (voxtera::shared_executor(), voxtera/threads.hpp).
    std::function<bool(std::function<void()> body)> spawn;
    // The job's steps (paste, history, style, usage events, WAV packaging).
    // Default binding: pipeline::default_steps().
    pipeline::Steps steps;
};

// The real ones: the PulseAudio host, the shared executor for jobs (spawn_on_shared_executor)
// and pipeline::default_steps(). Defined in the bindings library (core/bindings).
EngineOptions default_engine_options();

// Hands `body` to voxtera::shared_executor(); false (logged) when the executor refused it.
bool spawn_on_shared_executor(std::function<void()> body);

class DictationEngine {
public:
    // The engine for `config`, or an error text ("Failed to open warm microphone stream: {}").
    static expected<std::unique_ptr<DictationEngine>, std::string> create(
        config::Config config, std::shared_ptr<stt::SpeechToText> stt,
        EngineOptions options = default_engine_options());
    ~DictationEngine();
    DictationEngine(const DictationEngine&) = delete;
    DictationEngine& operator=(const DictationEngine&) = delete;

    // Replaces the settings. The microphone and privacy mode change only while idle ("Stop the
    // current recording before changing settings."); every other field at any time.
    expected<EngineSnapshot, std::string> apply_config(config::Config config);

    // Hold mode: key down / key up. Toggle mode: key down.
    expected<EngineSnapshot, std::string> handle_hotkey_press();
    expected<EngineSnapshot, std::string> handle_hotkey_release();
    expected<EngineSnapshot, std::string> handle_hotkey_toggle();

    // Drains the running job's progress texts and final text; true when anything visible changed.
    bool poll_job();

    EngineSnapshot snapshot() const;
    bool is_processing() const { return is_processing_; }
    // The level of the open capture (the warm one first), or nothing.
    std::optional<audio::capture::InputLevel> input_level() const;

    // Test hook: drops the capture of the recording under way, a state no operation produces.
    void lose_capture_for_testing();

private:
    struct ProcessingJob {
        Receiver<std::string> progress;
        Receiver<std::string> result;
    };

    DictationEngine(config::Config config, std::shared_ptr<stt::SpeechToText> stt, EngineOptions options);

    expected<std::optional<audio::capture::WarmCapture>, std::string> open_warm_capture_if_needed(
        const config::Config& config);
    expected<void, std::string> start_recording();
    expected<void, std::string> stop_recording();
    void play(bool start_tone);

    config::Config config_;
    std::shared_ptr<stt::SpeechToText> stt_;
    EngineOptions options_;
    std::optional<sound::SoundPlayer> sound_;
    std::optional<audio::capture::WarmCapture> warm_capture_;
    std::optional<audio::capture::CaptureHandle> capture_;
    std::string status_;
    std::optional<std::string> failure_;
    std::optional<ProcessingJob> job_;
    std::optional<std::chrono::steady_clock::time_point> started_at_;
    bool is_recording_ = false;
    bool is_processing_ = false;
};

}  // namespace voxtera::dictation
