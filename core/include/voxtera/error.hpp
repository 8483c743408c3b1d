#pragma once
// The vocabulary in which a dictation reports progress and failures: the failure kinds of
// speech recognition (`SttError`) and of a dictation (`DictationError`), the speech gate's
// reasons, and the engine's progress states (`StatusKey`).
//
// Every failure kind has a dotted error code (logs, the usage event's `errorCode`) and a user
// text (the engine's status, shown by the pages). Everything here is a pure value type.

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace voxtera::error {

// A failure of speech recognition, classified from the speech front's error text.
class SttError {
public:
    enum class Kind {
        ModelMissing,     // carries nothing; "stt.model_missing"
        Download,         // carries the message; "stt.download"
        Infer,            // carries the message; "stt.infer"
        Io,               // carries the message; "stt.io"
        EmptyTranscript,  // carries nothing; "stt.empty_transcript"
        Other,            // carries the message; "stt.other"
    };

    static SttError model_missing() { return SttError(Kind::ModelMissing, {}); }
    static SttError download(std::string message) { return SttError(Kind::Download, std::move(message)); }
    static SttError infer(std::string message) { return SttError(Kind::Infer, std::move(message)); }
    static SttError io(std::string message) { return SttError(Kind::Io, std::move(message)); }
    static SttError empty_transcript() { return SttError(Kind::EmptyTranscript, {}); }
    static SttError other(std::string message) { return SttError(Kind::Other, std::move(message)); }

    // Classifies an error text of the speech front by the words it contains (ASCII letters
    // compared without case; the first matching rule decides). Never fails: an unknown text
    // is `Kind::Other`. Kinds that carry a message keep `message` unchanged.
    static SttError from_local_message(std::string message);

    Kind kind() const { return kind_; }
    // The carried message; empty for the kinds that carry none.
    const std::string& message() const { return message_; }

    // The dotted error code, e.g. "stt.download". Never contains the message.
    std::string_view code() const;
    // The Portuguese user text.
    std::string user_text() const;
    // The display form used in logs: the code, then ": " and the message where one is carried
    // (": model missing" for `Kind::ModelMissing`).
    std::string to_string() const;

    friend bool operator==(const SttError&, const SttError&) = default;

private:
    SttError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

// Why the speech gate rejected a recording.
enum class SpeechGateReason { TooShort, NearSilence, SparseEnergy };

// "speech_gate.too_short", "speech_gate.near_silence", "speech_gate.sparse_energy".
std::string_view code(SpeechGateReason reason);
// The Portuguese user text of the reason.
std::string_view user_text(SpeechGateReason reason);

// A failure of one dictation.
class DictationError {
public:
    enum class Kind {
        EmptyAudio,  // no samples; "dictation.empty_audio"
        SpeechGate,  // carries a SpeechGateReason; the reason's code
        Encode,      // carries a message; "dictation.encode"
        Stt,         // carries an SttError; the SttError's code
        Paste,       // carries a message; "dictation.paste"
    };

    static DictationError empty_audio() { return DictationError(Kind::EmptyAudio); }
    static DictationError speech_gate(SpeechGateReason reason);
    static DictationError encode(std::string message);
    static DictationError stt(SttError error);
    static DictationError paste(std::string message);

    Kind kind() const { return kind_; }
    // Meaningful only for the kind that carries it.
    SpeechGateReason gate_reason() const { return reason_; }
    const SttError& stt_error() const { return stt_; }
    const std::string& message() const { return message_; }

    // The fixed error code of the kind (of the reason, of the SttError); never the message.
    std::string_view code() const;
    // The user text: Portuguese, except "Paste failed: {}".
    std::string to_user_string() const;
    // The display form used in logs.
    std::string to_string() const;

    friend bool operator==(const DictationError&, const DictationError&) = default;

private:
    explicit DictationError(Kind kind) : kind_(kind), stt_(SttError::model_missing()) {}
    Kind kind_;
    SpeechGateReason reason_ = SpeechGateReason::TooShort;
    SttError stt_;
    std::string message_;
};

// The Portuguese user text of a recording that could not start, from the capture's error text
// (`capture_error`, e.g. "No input device available"): what went wrong and what to check.
std::string recording_start_user_text(std::string_view capture_error);

// The engine's progress states.
class StatusKey {
public:
    enum class Kind { Ready, Recording, Transcribing, Adjusting, Pasted, Busy };

    static StatusKey ready() { return StatusKey(Kind::Ready, 0); }
    static StatusKey recording() { return StatusKey(Kind::Recording, 0); }
    static StatusKey transcribing() { return StatusKey(Kind::Transcribing, 0); }
    static StatusKey adjusting() { return StatusKey(Kind::Adjusting, 0); }
    // "Colado {count} caracteres".
    static StatusKey pasted(std::size_t count) { return StatusKey(Kind::Pasted, count); }
    static StatusKey busy() { return StatusKey(Kind::Busy, 0); }

    Kind kind() const { return kind_; }
    std::size_t count() const { return count_; }

    // "Pronto", "Gravando…", "Transcrevendo…", "Ajustando…", "Colado {} caracteres",
    // "Ainda processando a gravação anterior".
    std::string user_text() const;

    friend bool operator==(const StatusKey&, const StatusKey&) = default;

private:
    StatusKey(Kind kind, std::size_t count) : kind_(kind), count_(count) {}
    Kind kind_;
    std::size_t count_;
};

// Words that name the model hub in rule 1 of the classifier: the hub's name as one lower-case
// word and its short domain name.
std::string_view model_hub_name();
std::string_view model_hub_short_domain();

}  // namespace voxtera::error

// `fmt::format("{}", e)` writes the display form.
template <>
struct fmt::formatter<voxtera::error::SttError> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const voxtera::error::SttError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
template <>
struct fmt::formatter<voxtera::error::DictationError> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const voxtera::error::DictationError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
