#pragma once
// The interface through which the dictation core reaches speech recognition.
//
// The core is written against `SpeechToText` only; the program's one implementation is the local
// speech front `stt::parakeet::ParakeetStt`. One object is shared (std::shared_ptr) between the
// shell, the engine and every running job, and any operation may be called from several threads
// at once: an implementation guards its own state.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "voxtera/expected.hpp"

namespace voxtera::stt {

// Why the model could not be made available, in the terms the user can act on.
enum class ModelProblem {
    NoConnection,  // no network: the model hub's name does not even resolve
    Unreachable,   // a network, but the model hub cannot be reached
    Interrupted,   // the transfer began and broke off or stopped making progress
    DiskFull,      // no space left for the model files
    ServerError,   // the model hub answered with an error or with something that is no model file
    Damaged,       // a model folder holds a model file that is broken (too small, not a file)
    Other,
};

struct ModelFailure {
    ModelProblem problem = ModelProblem::Other;
    // The speech front's own error text (logged; its wording is classified by the core).
    std::string message;
    // Damaged: the broken file.
    std::filesystem::path file;

    bool operator==(const ModelFailure&) const = default;
};

// What the user reads: what happened and what to do about it (Portuguese).
std::string user_text(const ModelFailure& failure);

class SpeechToText {
public:
    virtual ~SpeechToText() = default;

    // True when a complete model is available now; downloads and loads nothing. Quick, never fails.
    virtual bool is_ready() = 0;

    // Makes a complete model available, downloading it once if needed (may take minutes; call it
    // on a thread meant for blocking work). The error text is shown to the user unchanged.
    virtual expected<void, std::string> ensure_model_downloaded() = 0;

    // Exactly what ensure_model_downloaded does.
    virtual expected<void, std::string> ensure_ready() { return ensure_model_downloaded(); }

    // What ensure_model_downloaded does, with the failure told apart by its cause.
    virtual expected<void, ModelFailure> prepare_model() {
        if (auto done = ensure_model_downloaded(); !done) {
            return unexpected(ModelFailure{ModelProblem::Other, std::move(done).error(), {}});
        }
        return {};
    }

    // The failure of the latest attempt to make the model available (by any caller: a page, a
    // dictation's load), or nothing when it succeeded or none was made.
    virtual std::optional<ModelFailure> last_model_failure() const { return std::nullopt; }

    // Starts loading the model in the background if it is not loaded; returns at once.
    virtual void preload() = 0;

    // The user is about to dictate (a page where dictation is set up or tried is showing): loads
    // the model in the background when it is on this computer, never downloading it, so that the
    // next key press finds it loaded. Unless a dictation follows, it is dropped again after the
    // same idle time as after a transcription. Returns at once.
    virtual void preload_ahead() {}

    // Transcribes a complete WAV file in memory (mono, 16 kHz, signed 16-bit). Blocks until the
    // text is ready. The text may carry surrounding white space or be empty (callers trim it).
    // Error texts are classified by `error::SttError::from_local_message`, so their wording is
    // part of this contract.
    virtual expected<std::string, std::string> transcribe_wav(std::span<const unsigned char> wav) = 0;

    // Drops the loaded model now.
    virtual void unload() = 0;

    // Remembers a directory that may hold a packaged model.
    virtual void set_bundled_model_dir(std::filesystem::path dir) = 0;

    // Called once when the dictation engine is created; must return at once.
    virtual void warm_up() = 0;

protected:
    SpeechToText() = default;
    SpeechToText(const SpeechToText&) = default;
    SpeechToText& operator=(const SpeechToText&) = default;
};

}  // namespace voxtera::stt
