// The job's steps bound to the real modules.

#include "voxtera/dictation/pipeline.hpp"

#include "voxtera/audio/wav.hpp"
#include "voxtera/history.hpp"
#include "voxtera/paste.hpp"
#include "voxtera/telemetry.hpp"
#include "voxtera/transform.hpp"

#include <utility>

namespace voxtera::dictation::pipeline {

// Fills a Steps table with lambdas that forward to the WAV, transform, history, paste and
// telemetry modules and convert their results to the types the pipeline expects. The lambdas
// capture nothing, so endpoint and token come from the config passed to each call. Style, history
// and paste failures travel back as values.
Steps default_steps() {
    Steps s;
    s.wrap_in_wav = [](std::span<const std::int16_t> samples) { return audio::wav::wrap_in_wav(samples); };
    s.style = [](const std::string& text, const config::Config& config, std::string_view mode, std::uint32_t words,
                 double duration) -> expected<std::string, StyleFailure> {
        // The empty braces are the dictionary terms: this step passes none. A blank endpoint is
        // rejected first, as Other, then a blank token, as Unauthorized, so with both blank the
        // failure is Other.
        auto result = transform::transform_text(text, config.transcription_endpoint, mode, {}, config.api_token,
                                                telemetry::transform_payload(words, duration));
        if (result) return std::move(result).value();
        const transform::TransformError& e = result.error();
        StyleFailure f;
        // There is no default case: a Kind added to TransformError needs its own case here, or
        // f.kind keeps its initial value.
        switch (e.kind) {
            case transform::TransformError::Kind::Unauthorized: f.kind = StyleFailure::Kind::Unauthorized; break;
            case transform::TransformError::Kind::QuotaExceeded: f.kind = StyleFailure::Kind::QuotaExceeded; break;
            case transform::TransformError::Kind::Other: f.kind = StyleFailure::Kind::Other; break;
        }
        f.user_message = e.user_message();
        return unexpected(std::move(f));
    };
    s.append_history = [](const std::string& text, std::string_view mode,
                          double duration) -> expected<void, std::string> {
        auto entry = history::append_transcript(text, mode, duration);
        // The stored entry is dropped; callers learn only success or the error text.
        if (entry) return {};
        return unexpected(entry.error());
    };
    s.paste = [](const std::string& text) -> expected<void, std::string> { return paste::paste_text(text); };
    s.record_usage = [](const config::Config& config, UsageEvent event) {
        // Goes to the process-wide queue, under the same endpoint and token as the style step.
        telemetry::record_local(
            config.transcription_endpoint, config.api_token,
            telemetry::TelemetryEvent::now(event.mode, event.ok, event.words, event.error_code, event.duration_secs));
    };
    return s;
}

}  // namespace voxtera::dictation::pipeline
