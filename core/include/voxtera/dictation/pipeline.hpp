#pragma once
// The job that turns one finished recording into pasted text: speech gate, clean-up and WAV
// packaging, transcription, trimming, dictionary correction, the optional cloud style, history,
// paste and the usage event. It runs on a thread of its own and reports progress texts and one
// final text over two channels that the engine drains.

#include "voxtera/config.hpp"
#include "voxtera/dictation/channel.hpp"
#include "voxtera/error.hpp"
#include "voxtera/expected.hpp"
#include "voxtera/stt.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace voxtera::dictation::pipeline {

// Recording format on the dictation road.
inline constexpr std::uint32_t kSampleRate = 16000;
// Scale from a sample to x.
inline constexpr float kSampleScale = 32767.0f;
// Frame length (20 ms) for the share of active frames.
inline constexpr std::size_t kFrameSamples = 320;
// Level at which a frame counts as active.
inline constexpr float kActiveFrameLevel = 0.004f;
// The speech gate: the smallest values that pass.
inline constexpr double kMinDurationSecs = 0.08;
inline constexpr float kMinPeak = 0.0025f;
inline constexpr float kMinRms = 0.0006f;
inline constexpr float kMinActiveRatio = 0.02f;
// Dictionary threshold used for transcripts.
inline constexpr double kDictionaryThreshold = 0.18;

// Texts put behind the pasted text when a configured style was not applied.
inline constexpr std::string_view kNoteNotConnected = "sem estilo (conta não conectada)";
inline constexpr std::string_view kNoteQuota = "sem estilo (limite de ajustes)";
inline constexpr std::string_view kNoteStyleFailed = "sem estilo (ajuste falhou)";
// Put at the very end when the recording reached the sample limit.
inline constexpr std::string_view kLimitSuffix = " (gravação limitada a 2 min)";

// Measurements of one non-empty recording (x = sample / 32767, single precision).
struct RecordingStats {
    double duration = 0;     // seconds
    float peak = 0;          // largest |x|
    float rms = 0;           // over all samples
    float active_ratio = 0;  // active 20 ms frames / frames (the last frame may be shorter)
};

RecordingStats compute_recording_stats(std::span<const std::int16_t> samples);

// The first gate rule that rejects the recording, or nothing when it passes.
std::optional<error::SpeechGateReason> speech_gate(const RecordingStats& stats);

// Number of maximal runs of non-white-space characters (Unicode white space).
std::size_t count_words(std::string_view text);

using ProgressSender = Sender<std::string>;
using ResultSender = Sender<std::string>;

// Sends a copy of `text` as progress; a receiver that is gone is ignored.
void push_status(const ProgressSender& progress, std::string_view text);

// A usage event the job leaves for the telemetry queue (built into the queue's event by the
// `record_usage` step).
struct UsageEvent {
    std::string mode;  // the style's text form
    bool ok = false;
    std::uint32_t words = 0;                // 0: no word count
    std::optional<std::string> error_code;  // failures only
    double duration_secs = 0;               // the recording's length (success) or the wall time (failure)

    bool operator==(const UsageEvent&) const = default;
};

// How a style request failed (the kinds of the cloud client's error).
struct StyleFailure {
    enum class Kind { Unauthorized, QuotaExceeded, Other };
    Kind kind = Kind::Other;
    std::string user_message;  // for the log line
};

// Everything the job reaches outside itself. `default_steps()` binds the real modules; tests
// replace single steps (a paste without a display, a usage recorder that only collects).
struct Steps {
    // Cleans the samples and packages them as WAV bytes, or an error text.
    // Default binding: audio::wav::wrap_in_wav.
    std::function<expected<std::vector<std::uint8_t>, std::string>(std::span<const std::int16_t>)> wrap_in_wav;
    // Sends the corrected text to the cloud style service: the styled text or the failure.
    // Default binding: transform::transform_text, its error kinds mapped onto StyleFailure.
    std::function<expected<std::string, StyleFailure>(const std::string& text, const config::Config& config,
                                                      std::string_view mode, std::uint32_t words, double duration)>
        style;
    // Appends the final text to the transcript history; an error text on failure.
    // Default binding: history::append_transcript.
    std::function<expected<void, std::string>(const std::string& text, std::string_view mode, double duration)>
        append_history;
    // Pastes the final text into the focused application; an error text on failure.
    // Default binding: paste::paste_text.
    std::function<expected<void, std::string>(const std::string& text)> paste;
    // Hands a usage event to the telemetry queue (which may upload on this thread).
    // Default binding: telemetry::record_local.
    std::function<void(const config::Config& config, UsageEvent event)> record_usage;
};

// The real steps (core/bindings/src/steps.cpp): the cloud style over libcurl, the history file,
// the X11 paste and the process's telemetry queue.
Steps default_steps();

// What one run gives: the final text (success text or the failure's user text) and the usage
// event the run leaves for the telemetry queue, if any.
struct JobReport {
    std::string text;
    std::optional<UsageEvent> usage;
};

// Runs every step except handing the usage event over (the caller decides when; the job thread
// does it after the result has been sent, so an upload never delays the result).
JobReport run_pipeline(std::vector<std::int16_t> samples, bool truncated, const config::Config& config,
                       stt::SpeechToText& stt, const ProgressSender& progress, double wall_time, const Steps& steps);

// The whole processing of one recording, usage event included; gives the success text or the
// failure's user text. Blocks for the whole processing.
std::string process_recording(std::vector<std::int16_t> samples, bool truncated, const config::Config& config,
                              const std::shared_ptr<stt::SpeechToText>& stt, ProgressSender progress, double wall_time,
                              const Steps& steps = default_steps());

// Everything a job thread receives from the engine.
struct JobInput {
    std::vector<std::int16_t> samples;
    bool truncated = false;
    config::Config config;
    std::shared_ptr<stt::SpeechToText> stt;
    double wall_time = 0;
    Steps steps;
};

// The job thread's body: runs the pipeline, sends the final text on the result channel, then
// hands the usage event to the telemetry queue. When the run ends abnormally (an exception),
// nothing is sent: the senders are released and the engine reports the lost job.
void run_job(JobInput input, ProgressSender progress, ResultSender result);

}  // namespace voxtera::dictation::pipeline
