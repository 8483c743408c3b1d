/*
 * Turns recorded samples into pasted text: measure, reject silence, pack as WAV, transcribe
 * locally, correct with the dictionary, restyle if the mode asks for it, save and paste.
 * run_pipeline does the work and returns a JobReport, the user's text plus an optional usage
 * event. run_job wraps it for the background thread and process_recording for a direct call; they
 * differ in when the result is handed over. Outside effects other than transcription go through
 * Steps, so they can be replaced. A failed style or history step does not stop the paste, while
 * other failures end the run early.
 */
#include "voxtera/dictation/pipeline.hpp"

#include "voxtera/dictionary.hpp"
#include "voxtera/log.hpp"
#include "voxtera/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace voxtera::dictation::pipeline {

namespace {

using error::DictationError;
using error::StatusKey;
using error::SttError;

// A transcript from outside is made valid UTF-8 before anything measures or trims it.
std::string valid_text(std::string text) {
    if (text::is_valid_utf8(text)) return text;
    return text::decode_lossy(text);
}

// Root mean square of one frame, capped at 1. The frame must not be empty, since the sum is
// divided by its size; the caller's loop ensures at least one sample.
float frame_level(std::span<const std::int16_t> frame) {
    float sum = 0.0f;
    for (std::int16_t s : frame) {
        float x = static_cast<float>(s) / kSampleScale;
        sum += x * x;
    }
    return std::min(std::sqrt(sum / static_cast<float>(frame.size())), 1.0f);
}

float percent(float ratio) { return ratio * 100.0f; }

// The failure path: the user text of F, and its failure event.
JobReport failure(const DictationError& f, const config::Config& config, double wall_time) {
    // Failure events carry zero words, the error's code and the wall time, whereas the success
    // event carries the duration of the samples.
    return JobReport{
        f.to_user_string(),
        UsageEvent{std::string(config.prompt_mode.text()), false, 0, std::string(f.code()), wall_time},
    };
}

}  // namespace

RecordingStats compute_recording_stats(std::span<const std::int16_t> samples) {
    RecordingStats stats;
    const std::size_t n = samples.size();
    // Leaves the defaults in place and avoids dividing by zero below.
    if (n == 0) return stats;
    stats.duration = static_cast<double>(n) / static_cast<double>(kSampleRate);
    float sum = 0.0f;
    for (std::int16_t s : samples) {
        float x = static_cast<float>(s) / kSampleScale;
        stats.peak = std::max(stats.peak, std::fabs(x));
        sum += x * x;
    }
    stats.rms = std::sqrt(sum / static_cast<float>(n));
    std::size_t frames = 0;
    std::size_t active = 0;
    // A shorter last frame counts as a full one: two and a half frames of audio give frames = 3,
    // and with one of them active the ratio is about 0.33.
    for (std::size_t start = 0; start < n; start += kFrameSamples) {
        auto frame = samples.subspan(start, std::min(kFrameSamples, n - start));
        ++frames;
        if (frame_level(frame) >= kActiveFrameLevel) ++active;
    }
    stats.active_ratio = static_cast<float>(active) / static_cast<float>(frames);
    return stats;
}

// The first failed test names the reason, so a clip both short and silent is reported as too
// short. A value equal to its threshold passes.
std::optional<error::SpeechGateReason> speech_gate(const RecordingStats& stats) {
    if (stats.duration < kMinDurationSecs) return error::SpeechGateReason::TooShort;
    if (stats.peak < kMinPeak) return error::SpeechGateReason::NearSilence;
    if (stats.rms < kMinRms) return error::SpeechGateReason::NearSilence;
    if (stats.active_ratio < kMinActiveRatio) return error::SpeechGateReason::SparseEnergy;
    return std::nullopt;
}

// Counts each change from white space to anything else, so runs of spaces add nothing: "  bom
// dia " gives 2. Punctuation standing alone is a word too: "a - b" gives 3. next_char moves pos
// forward, which ends the loop.
std::size_t count_words(std::string_view s) {
    std::size_t words = 0;
    bool in_word = false;
    std::size_t pos = 0;
    while (pos < s.size()) {
        bool space = text::is_unicode_whitespace(text::next_char(s, pos));
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

void push_status(const ProgressSender& progress, std::string_view text) { progress.send(std::string(text)); }

JobReport run_pipeline(std::vector<std::int16_t> samples, bool truncated, const config::Config& config,
                       stt::SpeechToText& stt, const ProgressSender& progress, double wall_time, const Steps& steps) {
    const std::string mode(config.prompt_mode.text());

    // Empty recording.
    if (samples.empty()) {
        log::line("[dictation] attempt: samples=0 wall={:.2f}s stt=local", wall_time);
        log::line("[dictation] attempt rejected: empty_pcm");
        // Handled apart from the speech gate, which would call an empty recording too short.
        return failure(DictationError::empty_audio(), config, wall_time);
    }

    // Measurements.
    const RecordingStats stats = compute_recording_stats(samples);
    log::line(
        "[dictation] attempt: samples={} wall={:.2f}s sample={:.2f}s peak={:.4f} rms={:.4f} active={:.1f}% "
        "stt=local parakeet{}",
        samples.size(), wall_time, stats.duration, stats.peak, stats.rms, percent(stats.active_ratio),
        truncated ? " truncated" : "");

    // Speech gate.
    if (auto reason = speech_gate(stats)) {
        // The gate runs before any encoding or transcription, so silence costs neither.
        const DictationError f = DictationError::speech_gate(*reason);
        log::line(
            "[dictation] attempt rejected: speech_gate reason={} code={} duration={:.2f}s peak={:.4f} "
            "rms={:.4f} active={:.1f}%",
            f.to_string(), f.code(), stats.duration, stats.peak, stats.rms, percent(stats.active_ratio));
        return failure(f, config, wall_time);
    }
    log::line("[dictation] speech_gate pass: {:.2f}s peak={:.4f} rms={:.4f} active={:.1f}%", stats.duration, stats.peak,
              stats.rms, percent(stats.active_ratio));

    // Clean-up and WAV packaging.
    auto wrapped = steps.wrap_in_wav(samples);
    if (!wrapped) {
        log::line("[dictation] attempt rejected: wav_encode error={}", wrapped.error());
        return failure(DictationError::encode(wrapped.error()), config, wall_time);
    }
    std::vector<std::uint8_t> wav = std::move(wrapped).value();
    // The raw samples are no longer needed once the WAV exists, and stats keeps the figures used
    // later. clear() alone keeps the capacity, so shrink_to_fit asks for the memory back before
    // the transcription.
    samples.clear();
    samples.shrink_to_fit();

    // Transcription.
    log::line("[dictation] local STT (Parakeet ONNX): wav_bytes={} duration={:.2f}s prompt_mode={}", wav.size(),
              stats.duration, mode);
    // poll_job compares the status with this same text, and with the adjusting one, to recognise a
    // job that died midway.
    push_status(progress, StatusKey::transcribing().user_text());
    expected<std::string, std::string> transcript =
        stt.transcribe_wav(std::span<const unsigned char>(wav.data(), wav.size()));
    wav.clear();
    wav.shrink_to_fit();
    if (!transcript) {
        log::line("[dictation] attempt failed: local_stt error={}", transcript.error());
        const DictationError f = DictationError::stt(SttError::from_local_message(transcript.error()));
        JobReport report = failure(f, config, wall_time);
        // The model could not be made available: the user is told why and what to do about it.
        if (auto model = stt.last_model_failure();
            model && model->problem != stt::ModelProblem::Other && model->message == transcript.error()) {
            // The message comparison ties the model failure to this very error, so one left from
            // an earlier attempt is not shown. Only the text is replaced; the usage event keeps
            // the code of f.
            report.text = stt::user_text(*model);
        }
        return report;
    }

    // Trimming.
    const std::string raw = valid_text(transcript.value());
    const std::string trimmed(text::trim(raw));
    // White space alone is a failure too, so nothing is saved or pasted for it.
    if (trimmed.empty()) {
        log::line("[dictation] attempt failed: empty_transcript");
        return failure(DictationError::stt(SttError::empty_transcript()), config, wall_time);
    }

    // Dictionary.
    const std::string corrected =
        dictionary::apply_dictionary_terms_with_threshold(trimmed, config.dictionary_terms, kDictionaryThreshold);
    // Counted after the dictionary step, as this is the text the style request receives.
    const std::size_t corrected_words = count_words(corrected);
    log::line("[dictation] local STT ok: chars={} words≈{} duration={:.2f}s", text::char_count(corrected),
              corrected_words, stats.duration);

    // Style.
    std::string final_text = corrected;
    std::optional<std::string_view> note;
    bool style_requested = false;
    if (!config::mode_requires_cloud_transform(mode)) {
        // "fast": pasted as corrected.
    } else if (text::trim(text::decode_lossy(config.api_token)).empty()) {
        // Without a token the text is still pasted, and the note tells the user why the style is
        // missing.
        log::line("[dictation] transform skipped: no api_token; pasting raw");
        note = kNoteNotConnected;
    } else {
        // Stays true even if the request fails, so a paste after a failed style request reports no
        // separate usage event.
        style_requested = true;
        push_status(progress, StatusKey::adjusting().user_text());
        // The count is capped before it is narrowed to 32 bits: 5,000,000,000 words would
        // otherwise wrap to 705,032,704.
        auto styled =
            steps.style(corrected, config, mode,
                        static_cast<std::uint32_t>(std::min<std::size_t>(corrected_words, UINT32_MAX)), stats.duration);
        if (styled) {
            log::line("[dictation] transform ok: in_chars={} out_chars={}", text::char_count(corrected),
                      text::char_count(styled.value()));
            final_text = std::move(styled).value();
        } else {
            // final_text still holds the corrected transcript, so the user loses the style but not
            // the dictation; the kind of failure selects the note.
            const auto& t = styled.error();
            log::line("[dictation] transform failed; pasting raw: {}", t.user_message);
            switch (t.kind) {
                case StyleFailure::Kind::Unauthorized: note = kNoteNotConnected; break;
                case StyleFailure::Kind::QuotaExceeded: note = kNoteQuota; break;
                case StyleFailure::Kind::Other: note = kNoteStyleFailed; break;
            }
        }
    }

    // History.
    if (auto saved = steps.append_history(final_text, mode, stats.duration); !saved) {
        // Logged only, and pasting goes on. Saving comes before pasting so that the text can still
        // be found in the history when the paste fails.
        log::line("[dictation] Failed to save history: {}", saved.error());
    }

    // Paste.
    if (auto pasted = steps.paste(final_text); !pasted) {
        log::line("[dictation] Text was not pasted: {}", pasted.error());
        // This report includes a failure event even when a style request was made.
        return failure(DictationError::paste(pasted.error()), config, wall_time);
    }

    // Usage event, only when no style request carried the usage data.
    JobReport report;
    if (!style_requested) {
        // Counts the words of the text actually pasted, capped like the count given to the style
        // step.
        const std::size_t words = count_words(final_text);
        report.usage = UsageEvent{mode, true, static_cast<std::uint32_t>(std::min<std::size_t>(words, UINT32_MAX)),
                                  std::nullopt, stats.duration};
    }

    // Success text.
    report.text = StatusKey::pasted(text::char_count(final_text)).user_text();
    // Additions go at the end: the text must keep starting with the pasted wording, because
    // poll_job tells success from failure by that beginning. A full text is the pasted wording, a
    // dash and the note, then the limit suffix.
    if (note) {
        report.text += " — ";
        report.text += *note;
    }
    if (truncated) report.text += kLimitSuffix;
    return report;
}

std::string process_recording(std::vector<std::int16_t> samples, bool truncated, const config::Config& config,
                              const std::shared_ptr<stt::SpeechToText>& stt, ProgressSender progress, double wall_time,
                              const Steps& steps) {
    // Direct variant of run_job: an exception reaches the caller, and the usage event is recorded
    // before the text is returned, so a slow recorder delays it.
    JobReport report = run_pipeline(std::move(samples), truncated, config, *stt, progress, wall_time, steps);
    progress.close();
    if (report.usage) steps.record_usage(config, std::move(*report.usage));
    return std::move(report.text);
}

void run_job(JobInput input, ProgressSender progress, ResultSender result) {
    std::optional<UsageEvent> usage;
    try {
        JobReport report = run_pipeline(std::move(input.samples), input.truncated, input.config, *input.stt, progress,
                                        input.wall_time, input.steps);
        // Progress is closed before the result goes out, so no status can follow the final text.
        progress.close();
        usage = std::move(report.usage);
        result.send(std::move(report.text));
    } catch (const std::exception& e) {
        log::line("[dictation] processing thread ended abnormally: {}", e.what());
        // Leaving without a send drops the result sender; the poller then sees a closed channel
        // and reports an interrupted job.
        return;
    } catch (...) {
        log::line("[dictation] processing thread ended abnormally");
        return;
    }
    result.close();
    // Gives up this job's share of the speech front before the usage call, which may be slow, so
    // the job does not keep it alive meanwhile.
    input.stt.reset();
    // The result is already out: a slow or unreachable telemetry service delays nothing the
    // user waits for.
    if (usage) {
        // The user's result has already been delivered, so an error here is only logged.
        try {
            input.steps.record_usage(input.config, std::move(*usage));
        } catch (const std::exception& e) {
            log::line("[dictation] usage event not recorded: {}", e.what());
        }
    }
}

}  // namespace voxtera::dictation::pipeline
