/*
 * Turns failures and states of a dictation run into stable-looking codes, log strings and
 * Portuguese messages for the user. Free-text messages from local transcription are sorted into
 * kinds by searching for key phrases, with the configured model hub's name among them. The
 * resulting SttError can be wrapped in a DictationError, which passes its code and texts through,
 * while the other kinds bring their own message or reason. Separate functions word the failure to
 * start a recording and the current status.
 */
#include "voxtera/error.hpp"

#include "voxtera/build_config.hpp"
#include "voxtera/text.hpp"

#include <initializer_list>

namespace voxtera::error {

namespace {

// Host of the configured model hub, lower-cased ("huggingface.co" by default).
std::string hub_host() {
    // The scheme goes first, since its colon would otherwise be taken for the start of a port and
    // cut the host away. Without a scheme the text is read from its beginning.
    std::string_view url = build::model_hub_url;
    if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
    url = url.substr(0, url.find_first_of("/:?#"));
    if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    std::string host = text::ascii_lower(url);
    if (host.starts_with("www.")) host.erase(0, 4);
    return host;
}

// An empty needle would be found in every text. The hub name can be empty when the configured URL
// has no host, and without this check each message would then count as a download failure.
bool contains(std::string_view hay, std::string_view needle) {
    return !needle.empty() && hay.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
    for (auto n : needles) {
        if (contains(hay, n)) return true;
    }
    return false;
}

// Starts with a full stop because it is attached straight to a sentence that has none.
constexpr std::string_view kModelDownloadTail =
    ". Na primeira ditação o modelo (~640 MB) é baixado uma vez para este computador.";

}  // namespace

// The host up to its first dot: "huggingface.co" gives "huggingface", and a host without a dot is
// used whole. The string is built once on first use and lives until the program ends, so the
// returned view stays valid.
std::string_view model_hub_name() {
    static const std::string name = [] {
        std::string host = hub_host();
        return host.substr(0, host.find('.'));
    }();
    return name;
}

std::string_view model_hub_short_domain() {
    static const std::string domain = [] {
        std::string host = hub_host();
        // The public hub answers on a short alias of its own; other hubs go by their host.
        if (host == "huggingface.co") return std::string("hf.co");
        return host;
    }();
    return domain;
}

// The first matching rule wins, so the order is part of the result. "Download failed: i/o error"
// is a download and not a file error, and "failed to load model: no such file" is a missing model.
// Searching is done on a lower-cased copy, so the original can be moved into the error with its
// casing intact.
SttError SttError::from_local_message(std::string message) {
    const std::string m = text::ascii_lower(message);
    // 1: anything about fetching the model.
    if (contains_any(m, {"download", "baixar", model_hub_name(), model_hub_short_domain()})) {
        return download(std::move(message));
    }
    // 2-4: the model is not there or cannot be loaded.
    if (contains_any(m, {"modelo", "carregar parakeet", "model missing", "model not found"})) {
        // The kind says enough here: the message is dropped, and neither user_text nor to_string
        // shows one for it.
        return model_missing();
    }
    if (contains(m, "parakeet") && contains(m, "not found")) return model_missing();
    // "load" is also part of "download", but such messages have already left through the first
    // rule.
    if (contains(m, "model") && contains_any(m, {"missing", "not found", "load", "carregar"})) {
        return model_missing();
    }
    // 5: nothing came back.
    if (contains_any(m, {"no transcript", "empty transcript", "texto vazio"}) ||
        (contains(m, "empty") && contains(m, "transcript")) ||
        (contains(m, "vazio") && contains_any(m, {"stt", "transcript", "texto"}))) {
        return empty_transcript();
    }
    // 6: files and permissions.
    if (contains_any(m, {"permission", "no such file", "i/o", "io error", "failed to write", "failed to create"})) {
        return io(std::move(message));
    }
    // 7: the engine itself.
    if (contains_any(m, {"infer", "onnx", "transcrib", "decode"})) return infer(std::move(message));
    // Text that fits no rule still reaches the user, since the message is kept.
    return other(std::move(message));
}

std::string_view SttError::code() const {
    switch (kind_) {
        case Kind::ModelMissing: return "stt.model_missing";
        case Kind::Download: return "stt.download";
        case Kind::Infer: return "stt.infer";
        case Kind::Io: return "stt.io";
        case Kind::EmptyTranscript: return "stt.empty_transcript";
        case Kind::Other: return "stt.other";
    }
    // Reached just when `kind_` holds a value outside the enumerators above.
    return "stt.other";
}

// Kinds that carry a message put it in the sentence, so the wording from the engine or system is
// shown as it came. A missing model and a download failure also tell the user about the one-time
// download.
std::string SttError::user_text() const {
    switch (kind_) {
        case Kind::ModelMissing: return fmt::format("STT local: modelo indisponível{}", kModelDownloadTail);
        case Kind::Download: return fmt::format("STT local: {}{}", message_, kModelDownloadTail);
        case Kind::EmptyTranscript: return "A transcrição voltou vazia.";
        case Kind::Infer:
        case Kind::Io:
        case Kind::Other: return fmt::format("Falha na transcrição local: {}", message_);
    }
    return fmt::format("Falha na transcrição local: {}", message_);
}

// Puts the code in front of the detail, as in "stt.io: permission denied". An empty transcript has
// no detail and gives the code alone.
std::string SttError::to_string() const {
    switch (kind_) {
        case Kind::ModelMissing: return fmt::format("{}: model missing", code());
        case Kind::EmptyTranscript: return std::string(code());
        default: return fmt::format("{}: {}", code(), message_);
    }
}

std::string_view code(SpeechGateReason reason) {
    switch (reason) {
        case SpeechGateReason::TooShort: return "speech_gate.too_short";
        case SpeechGateReason::NearSilence: return "speech_gate.near_silence";
        case SpeechGateReason::SparseEnergy: return "speech_gate.sparse_energy";
    }
    return "speech_gate.too_short";
}

std::string_view user_text(SpeechGateReason reason) {
    switch (reason) {
        case SpeechGateReason::TooShort: return "Gravação muito curta — segure o atalho enquanto fala.";
        case SpeechGateReason::NearSilence: return "Nenhuma fala detectada — tente falar mais perto do microfone.";
        case SpeechGateReason::SparseEnergy: return "Nenhuma fala detectada no áudio capturado.";
    }
    return "";
}

// The factories fill just the field that belongs to their kind, and the readers below choose the
// field by `kind_`. A new kind therefore needs a case in code, to_user_string and to_string.
DictationError DictationError::speech_gate(SpeechGateReason reason) {
    DictationError e(Kind::SpeechGate);
    e.reason_ = reason;
    return e;
}

DictationError DictationError::encode(std::string message) {
    DictationError e(Kind::Encode);
    e.message_ = std::move(message);
    return e;
}

DictationError DictationError::stt(SttError error) {
    DictationError e(Kind::Stt);
    e.stt_ = std::move(error);
    return e;
}

DictationError DictationError::paste(std::string message) {
    DictationError e(Kind::Paste);
    e.message_ = std::move(message);
    return e;
}

std::string_view DictationError::code() const {
    switch (kind_) {
        case Kind::EmptyAudio: return "dictation.empty_audio";
        // The namespace is needed: inside this class a plain `code` finds the member function,
        // which takes no reason.
        case Kind::SpeechGate: return error::code(reason_);
        case Kind::Encode: return "dictation.encode";
        // The inner code comes through unchanged, so a failed download reads "stt.download" and
        // has no "dictation." prefix.
        case Kind::Stt: return stt_.code();
        case Kind::Paste: return "dictation.paste";
    }
    return "dictation.empty_audio";
}

std::string DictationError::to_user_string() const {
    switch (kind_) {
        case Kind::EmptyAudio: return "Nenhum áudio capturado.";
        case Kind::SpeechGate: return std::string(user_text(reason_));
        case Kind::Encode: return fmt::format("Falha ao codificar áudio: {}", message_);
        case Kind::Stt: return stt_.user_text();
        case Kind::Paste: return fmt::format("Paste failed: {}", message_);
    }
    return "";
}

// A speech gate's reason is already part of its code, so nothing is added to it.
std::string DictationError::to_string() const {
    switch (kind_) {
        case Kind::EmptyAudio:
        case Kind::SpeechGate: return std::string(code());
        case Kind::Encode:
        case Kind::Paste: return fmt::format("{}: {}", code(), message_);
        case Kind::Stt: return stt_.to_string();
    }
    return std::string(code());
}

// The search is case-sensitive and matches the phrase anywhere in the text. Other errors are
// quoted in parentheses so that the cause stays visible.
std::string recording_start_user_text(std::string_view capture_error) {
    // No device at all is what the capture says when no sound server answers as well.
    if (capture_error.find("No input device") != std::string_view::npos) {
        return "Não foi possível gravar: nenhum microfone disponível. Verifique se o PulseAudio ou o "
               "PipeWire está em execução e se há um microfone conectado.";
    }
    return fmt::format(
        "Não foi possível gravar ({}). Verifique o microfone escolhido nas configurações e se o "
        "PulseAudio ou o PipeWire está em execução.",
        capture_error);
}

// `count_` has a meaning for Pasted alone: a count of 12 gives "Colado 12 caracteres".
std::string StatusKey::user_text() const {
    switch (kind_) {
        case Kind::Ready: return "Pronto";
        case Kind::Recording: return "Gravando…";
        case Kind::Transcribing: return "Transcrevendo…";
        case Kind::Adjusting: return "Ajustando…";
        case Kind::Pasted: return fmt::format("Colado {} caracteres", count_);
        case Kind::Busy: return "Ainda processando a gravação anterior";
    }
    return "";
}

}  // namespace voxtera::error
