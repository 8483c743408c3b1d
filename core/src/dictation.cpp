/*
 * Drives dictation as a small state machine: idle, recording, processing. Hotkey calls open or
 * close the microphone, and stopping hands the samples to a background job that answers only
 * through two channels. poll_job reads those channels without blocking and is what ends the
 * processing state, so it has to be called regularly; the hotkey handlers call it first. Results
 * reach the caller as an EngineSnapshot, a copy of settings and state. The engine's members are
 * used without a lock, so calls must be serialised by the caller.
 */
#include "voxtera/dictation.hpp"

#include "voxtera/error.hpp"
#include "voxtera/log.hpp"
#include "voxtera/text.hpp"
#include "voxtera/threads.hpp"

#include <exception>
#include <utility>

namespace voxtera::dictation {

namespace {

using error::StatusKey;

constexpr std::string_view kSettingsWhileBusy = "Stop the current recording before changing settings.";
constexpr std::string_view kStateLost = "Recording state was lost.";
constexpr std::string_view kJobLost = "Processamento interrompido.";

}  // namespace

// ---- EngineSnapshot ------------------------------------------------------------------------

EngineSnapshot EngineSnapshot::from_config(const config::Config& config, std::string status) {
    // Fills in the settings and status; snapshot() adds the recording flags and the failure
    // afterwards.
    EngineSnapshot s;
    s.take_settings(config);
    s.status = std::move(status);
    return s;
}

namespace {

// The settings a snapshot carries as they are, each as the pair (snapshot's field, settings'
// field): the one list both directions of the mapping walk. The token is not among them.
template <class Snapshot, class Config, class Visit>
void each_shared_setting(Snapshot& snapshot, Config& config, Visit&& visit) {
    // A setting added here is copied by both take_settings and settings_over. One that is left out
    // keeps its old value in both directions without any error.
    visit(snapshot.mic_device, config.mic_device);
    visit(snapshot.privacy_mode, config.privacy_mode);
    visit(snapshot.prompt_mode, config.prompt_mode);
    visit(snapshot.transcription_endpoint, config.transcription_endpoint);
    visit(snapshot.dictionary_terms, config.dictionary_terms);
    visit(snapshot.hotkey_mode, config.hotkey_mode);
    visit(snapshot.hotkey, config.hotkey);
    visit(snapshot.show_dictation_indicator, config.show_dictation_indicator);
}

}  // namespace

void EngineSnapshot::take_settings(const config::Config& config) {
    each_shared_setting(*this, config, [](auto& mine, const auto& theirs) { mine = theirs; });
    // The snapshot says only whether a token exists; the token itself is not copied into it.
    has_api_token = config::account_token_set(config.api_token);
}

// base is a copy, and what the list does not name, such as the API token, passes through from it
// unchanged.
config::Config EngineSnapshot::settings_over(config::Config base) const {
    each_shared_setting(*this, base, [](const auto& mine, auto& theirs) { theirs = mine; });
    return base;
}

nlohmann::ordered_json EngineSnapshot::to_json() const {
    nlohmann::ordered_json j;
    // No chosen microphone is written as null, so the key is there in both cases. Both arms are
    // wrapped because the conditional needs one common type.
    j["micDevice"] = mic_device ? nlohmann::ordered_json(*mic_device) : nlohmann::ordered_json(nullptr);
    j["privacyMode"] = privacy_mode.text();
    j["promptMode"] = prompt_mode.text();
    j["transcriptionEndpoint"] = transcription_endpoint;
    j["dictionaryTerms"] = dictionary_terms;
    j["isRecording"] = is_recording;
    j["isProcessing"] = is_processing;
    j["hotkeyMode"] = hotkey_mode.text();
    j["hotkey"] = hotkey;
    j["hasApiToken"] = has_api_token;
    j["showDictationIndicator"] = show_dictation_indicator;
    j["status"] = status;
    // Unlike micDevice, this key is left out when there is no failure.
    if (failure) j["failure"] = *failure;
    return j;
}

// ---- Options -------------------------------------------------------------------------------

bool spawn_on_shared_executor(std::function<void()> body) {
    // stop_recording does not look at the returned value: it learns of a job that never ran
    // through the closed result channel.
    if (shared_executor().submit(std::move(body))) return true;
    log::line("[dictation] failed to spawn thread: the background executor refused the job");
    return false;
}

// ---- DictationEngine -----------------------------------------------------------------------

DictationEngine::DictationEngine(config::Config config, std::shared_ptr<stt::SpeechToText> stt, EngineOptions options)
    : config_(std::move(config)),
      stt_(std::move(stt)),
      options_(std::move(options)),
      status_(StatusKey::ready().user_text()) {}

// Capture ends before the remaining members are destroyed. A running job is not waited for.
DictationEngine::~DictationEngine() {
    capture_.reset();
    if (warm_capture_) warm_capture_->stop();
    warm_capture_.reset();
}

// A factory, because a constructor could not return the error. A missing speech front or a failed
// warm microphone stops creation, while missing sounds are only logged. warm_up comes last, so it
// is not reached when the microphone fails.
expected<std::unique_ptr<DictationEngine>, std::string> DictationEngine::create(config::Config config,
                                                                                std::shared_ptr<stt::SpeechToText> stt,
                                                                                EngineOptions options) {
    if (!stt) return unexpected("No speech-to-text front was given.");
    std::unique_ptr<DictationEngine> engine(new DictationEngine(std::move(config), std::move(stt), std::move(options)));

    auto player = sound::SoundPlayer::create(engine->options_.audio_host);
    // sound_ stays empty on failure, and play() then does nothing.
    if (player) {
        engine->sound_.emplace(std::move(player.value()));
    } else {
        log::line("[sound] Continuing without notification sounds: {}", player.error());
    }

    auto warm = engine->open_warm_capture_if_needed(engine->config_);
    if (!warm) return unexpected(warm.error());
    engine->warm_capture_ = std::move(warm.value());

    engine->stt_->warm_up();
    return engine;
}

// Two levels of result: an error means the stream could not be opened, while success with an empty
// optional means the privacy mode wants no open stream.
expected<std::optional<audio::capture::WarmCapture>, std::string> DictationEngine::open_warm_capture_if_needed(
    const config::Config& config) {
    if (config.privacy_mode != config::PrivacyMode::Low) return std::optional<audio::capture::WarmCapture>();
    auto warm = audio::capture::start_warm_capture(options_.audio_host, config.mic_device, kSampleLimit);
    if (!warm) return unexpected(fmt::format("Failed to open warm microphone stream: {}", warm.error()));
    return std::optional<audio::capture::WarmCapture>(std::move(warm.value()));
}

expected<EngineSnapshot, std::string> DictationEngine::apply_config(config::Config config) {
    // Only these two settings touch the microphone. Others are accepted even during a recording,
    // and since stop_recording reads config_ at the end, a style changed halfway applies to that
    // same recording.
    const bool capture_changed = config.mic_device != config_.mic_device || config.privacy_mode != config_.privacy_mode;
    if (capture_changed) {
        // No poll happens here, so a job that has finished but was not polled still counts as
        // busy.
        if (is_recording_ || is_processing_) return unexpected(std::string(kSettingsWhileBusy));
        // The new stream is opened before the old one is stopped, so a failure leaves the old
        // stream and settings in force.
        auto warm = open_warm_capture_if_needed(config);
        if (!warm) return unexpected(warm.error());
        if (capture_) {
            capture_->stop();
            capture_.reset();
        }
        if (warm_capture_) warm_capture_->stop();
        warm_capture_ = std::move(warm.value());
    }
    config_ = std::move(config);
    return snapshot();
}

expected<EngineSnapshot, std::string> DictationEngine::handle_hotkey_press() {
    // Polling first lets a job that has just finished clear is_processing_; otherwise this press
    // would be answered "busy". A repeated press during a recording changes nothing.
    poll_job();
    if (is_processing_) {
        status_ = StatusKey::busy().user_text();
    } else if (!is_recording_) {
        if (auto started = start_recording(); !started) return unexpected(started.error());
    }
    return snapshot();
}

expected<EngineSnapshot, std::string> DictationEngine::handle_hotkey_release() {
    poll_job();
    // A release without a recording is ignored, for instance after a press that was answered
    // "busy".
    if (is_recording_) {
        if (auto stopped = stop_recording(); !stopped) return unexpected(stopped.error());
    }
    return snapshot();
}

expected<EngineSnapshot, std::string> DictationEngine::handle_hotkey_toggle() {
    poll_job();
    if (is_processing_) {
        status_ = StatusKey::busy().user_text();
        return snapshot();
    }
    // Starts or stops depending on the state, so one key event is enough where releases are not
    // reported.
    expected<void, std::string> step = is_recording_ ? stop_recording() : start_recording();
    if (!step) return unexpected(step.error());
    return snapshot();
}

void DictationEngine::play(bool start_tone) {
    if (!sound_) return;
    sound::play_wav(sound_->mixer(), start_tone ? sound_->start_wav() : sound_->stop_wav());
}

// State changes only once the microphone is running: on failure is_recording_ stays false,
// failure_ holds the text for the user, and the error goes to the caller.
expected<void, std::string> DictationEngine::start_recording() {
    if (warm_capture_) {
        // Reopens a stream that ended on its own (microphone removed or reconnected).
        if (auto begun = warm_capture_->begin_recording(); !begun) {
            warm_capture_->finish_recording();
            failure_ = error::recording_start_user_text(begun.error());
            return unexpected(fmt::format("Failed to start recording: {}", begun.error()));
        }
    } else {
        auto handle = audio::capture::start_capture(options_.audio_host, config_.mic_device, kSampleLimit);
        if (!handle) {
            // Said where the user looks (the snapshot's failure), not only in the log.
            failure_ = error::recording_start_user_text(handle.error());
            return unexpected(fmt::format("Failed to start recording: {}", handle.error()));
        }
        capture_.reset();
        capture_.emplace(std::move(handle.value()));
    }
    stt_->preload();
    // An earlier failure stays visible until a new recording has really begun.
    failure_.reset();
    is_recording_ = true;
    started_at_ = options_.now();
    status_ = StatusKey::recording().user_text();
    play(true);
    return {};
}

expected<void, std::string> DictationEngine::stop_recording() {
    // From here is_processing_ must end in one of two ways: a job that poll_job can finish, or the
    // reset in the lost-capture branch.
    is_recording_ = false;
    is_processing_ = true;
    status_ = StatusKey::transcribing().user_text();
    play(false);

    double wall_time = 0.0;
    if (started_at_) {
        // Measured with the supplied clock; it stays 0 when no start time is known.
        wall_time = std::chrono::duration<double>(options_.now() - *started_at_).count();
    }
    started_at_.reset();

    std::vector<std::int16_t> samples;
    bool truncated = false;
    if (warm_capture_) {
        audio::capture::Recording recording = warm_capture_->finish_recording();
        samples = std::move(recording.samples);
        truncated = recording.truncated;
    } else if (capture_) {
        // The handle is moved out so that capture_ is empty before the samples are taken, and the
        // truncation flag is read while the handle is still running.
        audio::capture::CaptureHandle handle = std::move(*capture_);
        capture_.reset();
        truncated = handle.truncated();
        samples = handle.stop_and_take_samples();
    } else {
        // Never left processing without a job: later presses would answer "busy" for ever.
        is_processing_ = false;
        status_ = std::string(kStateLost);
        return unexpected(std::string(kStateLost));
    }

    if (truncated)
        log::line("[dictation] recording hit {}s sample limit; later audio was dropped", kSampleLimitSeconds);

    auto [progress_tx, progress_rx] = channel<std::string>();
    auto [result_tx, result_rx] = channel<std::string>();
    // Stored before the spawn, so the receiving ends exist even if options_.spawn runs the body at
    // once. Progress may carry several texts, the result at most one.
    job_.emplace(ProcessingJob{std::move(progress_rx), std::move(result_rx)});

    pipeline::JobInput input{std::move(samples), truncated, config_, stt_, wall_time, options_.steps};
    // A thread that cannot be started drops the body and with it both senders: the next poll
    // finds the job gone and reports it as interrupted.
    options_.spawn(
        [input = std::move(input), progress = std::move(progress_tx), result = std::move(result_tx)]() mutable {
            pipeline::run_job(std::move(input), std::move(progress), std::move(result));
        });
    return {};
}

// Returns true when the job changed something a snapshot would show, so the caller knows when to
// refresh.
bool DictationEngine::poll_job() {
    if (!job_) return false;
    bool changed = false;
    std::optional<std::string> text;
    // Progress is drained before the result is read, so an older status cannot replace the final
    // text. With several waiting, the last one stays.
    while (job_->progress.try_recv(text) == TryRecv::Value) {
        status_ = std::move(*text);
        text.reset();
        changed = true;
    }
    switch (job_->result.try_recv(text)) {
        case TryRecv::Empty: return changed;
        case TryRecv::Value: {
            job_.reset();
            is_processing_ = false;
            // Every success text begins with the pasted count; anything else is the failure's text.
            const std::string pasted = StatusKey::pasted(0).user_text();
            // pasted(0) gives the success wording with 0 as its count. Cutting at the '0' leaves
            // the words before the number, so a text with 42 in that place matches too. That part
            // must not be empty, or every failure would pass as a success.
            const std::string_view pasted_prefix = std::string_view(pasted).substr(0, pasted.find('0'));
            if (text->starts_with(pasted_prefix)) {
                failure_.reset();
            } else {
                failure_ = *text;
            }
            status_ = std::move(*text);
            return true;
        }
        // Closed without a value means the job threw or never ran.
        case TryRecv::Closed:
            job_.reset();
            is_processing_ = false;
            // The status is replaced only while it still claims work in progress; any other text
            // stays.
            if (status_ == StatusKey::transcribing().user_text() || status_ == StatusKey::adjusting().user_text()) {
                status_ = std::string(kJobLost);
                failure_ = status_;
            }
            return true;
    }
    return changed;
}

// The returned copy does not follow later changes, so take a new one after each poll that returns
// true.
EngineSnapshot DictationEngine::snapshot() const {
    EngineSnapshot s = EngineSnapshot::from_config(config_, status_);
    s.failure = failure_;
    s.is_recording = is_recording_;
    s.is_processing = is_processing_;
    return s;
}

std::optional<audio::capture::InputLevel> DictationEngine::input_level() const {
    // An open warm stream gives a level between recordings too; without it there is a value only
    // while capture_ exists.
    if (warm_capture_) return warm_capture_->level();
    if (capture_) return capture_->level();
    return std::nullopt;
}

// Leaves is_recording_ as it is, so the next stop_recording takes the lost-state branch.
void DictationEngine::lose_capture_for_testing() {
    capture_.reset();
    if (warm_capture_) warm_capture_->stop();
    warm_capture_.reset();
}

}  // namespace voxtera::dictation
