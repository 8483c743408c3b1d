#include "voxtera/error.hpp"

#include <gtest/gtest.h>

using namespace voxtera::error;

namespace {
const std::string kTail = ". Na primeira ditação o modelo (~640 MB) é baixado uma vez para este computador.";
}

TEST(SttErrorClassifier, RulesInOrder) {
    using K = SttError::Kind;
    struct Case {
        std::string message;
        K kind;
    };
    const Case cases[] = {
        // Rule 1 comes before everything else.
        {"Modelo incompleto após o download.", K::Download},
        {"Falha ao baixar arquivo", K::Download},
        {"GET https://HuggingFace.co/x failed", K::Download},
        {"could not reach hf.co", K::Download},
        {"model load failed while downloading", K::Download},
        // Rules 2-4.
        {"Modelo não encontrado", K::ModelMissing},
        {"Falha ao carregar Parakeet", K::ModelMissing},
        {"model missing", K::ModelMissing},
        {"Model Not Found in dir", K::ModelMissing},
        {"parakeet directory not found", K::ModelMissing},
        {"model file is missing", K::ModelMissing},
        {"could not load model: onnx error", K::ModelMissing},  // rule 4 before rule 7
        {"model: falha ao carregar", K::ModelMissing},
        // Rule 5.
        {"no transcript produced", K::EmptyTranscript},
        {"Empty transcript", K::EmptyTranscript},
        {"transcript was empty", K::EmptyTranscript},
        {"STT local retornou texto vazio.", K::EmptyTranscript},
        {"resultado vazio do stt", K::EmptyTranscript},
        {"empty buffer", K::Other},  // "empty" without "transcript"
        // Rule 6 before rule 7.
        {"Permission denied", K::Io},
        {"No such file or directory", K::Io},
        {"I/O error while decoding", K::Io},
        {"io error", K::Io},
        {"Failed to write temp wav", K::Io},
        {"Failed to create session", K::Io},
        // Rule 7.
        {"inference failed", K::Infer},
        {"ONNX runtime error", K::Infer},
        {"Transcribing failed", K::Infer},
        {"decode error", K::Infer},
        // Rule 8.
        {"Local STT lock poisoned.", K::Other},
        {"Não foi possível resolver o diretório de dados do app.", K::Other},
        // Only A-Z are lowered: accented capitals never match.
        {"MODELO", K::ModelMissing},
        {"TEXTO VAZIO", K::EmptyTranscript},
        {"STT VAZIO É", K::EmptyTranscript},
        {"", K::Other},
    };
    for (const auto& c : cases) {
        const auto e = SttError::from_local_message(c.message);
        EXPECT_EQ(e.kind(), c.kind) << c.message;
        if (c.kind == K::Download || c.kind == K::Infer || c.kind == K::Io || c.kind == K::Other) {
            EXPECT_EQ(e.message(), c.message) << "message kept unchanged";
        } else {
            EXPECT_EQ(e.message(), "");
        }
    }
}

TEST(SttErrorClassifier, AccentedCapitalsAreNotLowered) {
    // "ÁUDIO VAZIO" lower-cases to "Áudio vazio"-like bytes only for A-Z; "vazio" alone with no
    // companion word does not match rule 5.
    EXPECT_EQ(SttError::from_local_message("ÁUDIO VAZIO").kind(), SttError::Kind::Other);
}

TEST(SttError, CodesTextsAndDisplayForms) {
    struct Case {
        SttError error;
        std::string code, user, display;
    };
    const Case cases[] = {
        {SttError::model_missing(), "stt.model_missing", "STT local: modelo indisponível" + kTail,
         "stt.model_missing: model missing"},
        {SttError::download("Modelo incompleto após o download."), "stt.download",
         "STT local: Modelo incompleto após o download." + kTail, "stt.download: Modelo incompleto após o download."},
        {SttError::infer("boom"), "stt.infer", "Falha na transcrição local: boom", "stt.infer: boom"},
        {SttError::io("disk"), "stt.io", "Falha na transcrição local: disk", "stt.io: disk"},
        {SttError::empty_transcript(), "stt.empty_transcript", "A transcrição voltou vazia.", "stt.empty_transcript"},
        {SttError::other("Local STT lock poisoned."), "stt.other",
         "Falha na transcrição local: Local STT lock poisoned.", "stt.other: Local STT lock poisoned."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.user_text(), c.user);
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
    }
    // The download text keeps the message's own full stop and adds a second one.
    EXPECT_NE(SttError::download("x.").user_text().find("x.. Na primeira"), std::string::npos);
}

TEST(DictationError, CodesTextsAndDisplayForms) {
    struct Case {
        DictationError error;
        std::string code, user, display;
    };
    const Case cases[] = {
        {DictationError::empty_audio(), "dictation.empty_audio", "Nenhum áudio capturado.", "dictation.empty_audio"},
        {DictationError::speech_gate(SpeechGateReason::TooShort), "speech_gate.too_short",
         "Gravação muito curta — segure o atalho enquanto fala.", "speech_gate.too_short"},
        {DictationError::speech_gate(SpeechGateReason::NearSilence), "speech_gate.near_silence",
         "Nenhuma fala detectada — tente falar mais perto do microfone.", "speech_gate.near_silence"},
        {DictationError::speech_gate(SpeechGateReason::SparseEnergy), "speech_gate.sparse_energy",
         "Nenhuma fala detectada no áudio capturado.", "speech_gate.sparse_energy"},
        {DictationError::encode("bad header"), "dictation.encode", "Falha ao codificar áudio: bad header",
         "dictation.encode: bad header"},
        {DictationError::stt(SttError::empty_transcript()), "stt.empty_transcript", "A transcrição voltou vazia.",
         "stt.empty_transcript"},
        {DictationError::stt(SttError::other("x")), "stt.other", "Falha na transcrição local: x", "stt.other: x"},
        {DictationError::paste("Failed to set clipboard: gone"), "dictation.paste",
         "Paste failed: Failed to set clipboard: gone", "dictation.paste: Failed to set clipboard: gone"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.to_user_string(), c.user);
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
    }
}

TEST(DictationError, SpecialCharactersAreTheExactCodePoints) {
    const std::string em_dash = "\xE2\x80\x94";  // U+2014
    EXPECT_NE(std::string(user_text(SpeechGateReason::TooShort)).find(" " + em_dash + " "), std::string::npos);
    EXPECT_NE(std::string(user_text(SpeechGateReason::NearSilence)).find(" " + em_dash + " "), std::string::npos);
    const std::string ellipsis = "\xE2\x80\xA6";  // U+2026
    EXPECT_EQ(StatusKey::recording().user_text(), "Gravando" + ellipsis);
}

TEST(StatusKey, Texts) {
    EXPECT_EQ(StatusKey::ready().user_text(), "Pronto");
    EXPECT_EQ(StatusKey::recording().user_text(), "Gravando…");
    EXPECT_EQ(StatusKey::transcribing().user_text(), "Transcrevendo…");
    EXPECT_EQ(StatusKey::adjusting().user_text(), "Ajustando…");
    EXPECT_EQ(StatusKey::pasted(42).user_text(), "Colado 42 caracteres");
    EXPECT_EQ(StatusKey::pasted(0).user_text(), "Colado 0 caracteres");
    EXPECT_EQ(StatusKey::busy().user_text(), "Ainda processando a gravação anterior");
}

TEST(ModelHub, WordsFollowTheConfiguredHub) {
    EXPECT_EQ(model_hub_name(), "huggingface");
    EXPECT_EQ(model_hub_short_domain(), "hf.co");
}
