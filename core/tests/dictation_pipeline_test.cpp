// The dictation job: speech gate, transcription, trimming, dictionary, cloud style, history,
// paste, usage events and the final text, with a scripted SpeechToText, the fake cloud service,
// a temporary history folder and a paste that only records.

#include "voxtera/dictation/pipeline.hpp"

#include "voxtera/history.hpp"

#include "fake_cloud.hpp"
#include "fake_stt.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace voxtera;
using namespace voxtera::dictation;
using namespace voxtera::dictation::pipeline;
using testing::HasSubstr;

// A steady tone: every 20 ms frame is active.
std::vector<std::int16_t> tone(std::size_t n, double amplitude = 8000.0) {
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A 220 Hz sine at 16 kHz runs through 4.4 cycles in each 320-sample frame, so no full
        // frame falls in a quiet stretch. With the default amplitude the peak is about 8000 /
        // 32767 = 0.24.
        s[i] = static_cast<std::int16_t>(amplitude * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 16000.0));
    }
    return s;
}

// ---- Measurements and the speech gate -------------------------------------------------------

struct GateCase {
    const char* name;
    std::vector<std::int16_t> samples;
    // Empty means that the gate lets the recording through.
    std::optional<error::SpeechGateReason> reason;
};

std::vector<GateCase> gate_cases() {
    std::vector<GateCase> cases;
    // This case and the next pin the minimum length from both sides: 1280 samples are 80 ms at 16
    // kHz, and a single sample less is rejected although the tone is loud.
    cases.push_back({"1279 samples are too short", tone(1279), error::SpeechGateReason::TooShort});
    cases.push_back({"1280 samples pass", tone(1280), std::nullopt});
    cases.push_back(
        {"all zero is near silence", std::vector<std::int16_t>(16000, 0), error::SpeechGateReason::NearSilence});
    // Peak 80/32767 = 0.00244, below 0.0025.
    cases.push_back({"quiet peak", std::vector<std::int16_t>(16000, 80), error::SpeechGateReason::NearSilence});
    {
        // Peak passes (0.03) but one sample in a second of silence leaves the rms far below.
        std::vector<std::int16_t> s(16000, 0);
        // The rms is taken over the whole second: 1000 / 32767 = 0.0305, divided by the root of
        // 16000 samples, gives about 0.00024.
        s[100] = 1000;
        cases.push_back({"single click: rms rule", s, error::SpeechGateReason::NearSilence});
    }
    {
        // One loud frame in a hundred: 1% active.
        std::vector<std::int16_t> s(32000, 0);
        // The loud samples fill exactly the first 320-sample frame. The rms of the whole is about
        // 0.0092, enough to get past the near-silence rules, so this case reaches the rule on
        // active frames.
        for (std::size_t i = 0; i < 320; ++i) s[i] = 3000;
        cases.push_back({"one active frame in 100", s, error::SpeechGateReason::SparseEnergy});
    }
    {
        // 49 silent frames and a short last frame of 10 loud samples: 1 of 50 frames = 2% passes.
        std::vector<std::int16_t> s(49 * 320 + 10, 0);
        // The loop starts at 49 * 320 = 15680, the first sample after the full frames, so the loud
        // samples share no frame with silence.
        for (std::size_t i = 49 * 320; i < s.size(); ++i) s[i] = 20000;
        cases.push_back({"short last frame counts", s, std::nullopt});
    }
    {
        // The same short frame after 99 silent ones: 1 of 100 frames is too sparse.
        std::vector<std::int16_t> s(99 * 320 + 10, 0);
        // Ten samples of 20000 in 31690 still give an rms of about 0.011, so the share of active
        // frames decides here and not the loudness.
        for (std::size_t i = 99 * 320; i < s.size(); ++i) s[i] = 20000;
        cases.push_back({"short last frame after 99 silent", s, error::SpeechGateReason::SparseEnergy});
    }
    return cases;
}

TEST(SpeechGate, Boundaries) {
    for (const auto& c : gate_cases()) {
        SCOPED_TRACE(c.name);
        // Both sides are compared as a whole, so a passing case also fails the test if the gate
        // gives any reason.
        EXPECT_EQ(speech_gate(compute_recording_stats(c.samples)), c.reason);
    }
}

TEST(SpeechGate, StatsOfShortLastFrame) {
    // 330 samples: a silent 320-sample frame and a loud 10-sample one.
    std::vector<std::int16_t> s(330, 0);
    for (std::size_t i = 320; i < 330; ++i) s[i] = 32767;
    // The peak is scaled by 32767, which makes the loudest sample exactly 1.0. The active ratio
    // counts frames and not samples: one of two frames gives 0.5, while 10 of 330 samples would
    // give 0.03.
    RecordingStats st = compute_recording_stats(s);
    EXPECT_DOUBLE_EQ(st.duration, 330.0 / 16000.0);
    EXPECT_FLOAT_EQ(st.peak, 1.0f);
    EXPECT_FLOAT_EQ(st.active_ratio, 0.5f);
    // The rms goes by samples and not by frames: ten samples of 1.0 among 330 give about 0.174.
    // Averaging the two frames equally would give another value.
    EXPECT_NEAR(st.rms, std::sqrt(10.0 / 330.0), 1e-6);
}

TEST(Words, CountsRunsOfNonWhiteSpace) {
    EXPECT_EQ(count_words(""), 0u);
    EXPECT_EQ(count_words("  \n "), 0u);
    EXPECT_EQ(count_words("um"), 1u);
    // The words are "ação", "é", "boa" and "ok". The no-break space and the em space separate
    // words too, and both take several bytes in UTF-8, so a byte-wise white space test would
    // miscount.
    EXPECT_EQ(count_words(" ação  é\u00a0boa\u2003 ok "), 4u);
}

// ---- The job, step by step ------------------------------------------------------------------

// Collects what the job hands outside.
struct Recorder {
    // Held by the fixture's callbacks while they append. The tests read the vectors without it,
    // after run() has returned.
    std::mutex mutex;
    std::vector<std::string> pasted;
    std::vector<UsageEvent> events;
    // When set, the recording paste step fails with this text; when empty, the paste succeeds.
    std::optional<std::string> paste_error;
};

class PipelineTest : public testing::Test {
protected:
    // Members are initialized in the order of their declaration, so cloud is bound before
    // first_request asks it for its count. Keep cloud declared ahead of first_request.
    PipelineTest() : cloud(shared_cloud()), first_request(cloud.request_count()) {
        config.transcription_endpoint = cloud.base_url();
        stt->set_default_transcript("olá mundo");
        // Starts from the real steps and replaces just the two that reach outside the test. The
        // WAV encoding stays real unless a test swaps it.
        steps = default_steps();
        steps.paste = [this](const std::string& text) -> expected<void, std::string> {
            std::lock_guard lock(rec.mutex);
            // The text is noted before the scripted failure is returned, so an attempted paste
            // shows up here even when it fails.
            rec.pasted.push_back(text);
            if (rec.paste_error) return unexpected(*rec.paste_error);
            return {};
        };
        steps.record_usage = [this](const config::Config&, UsageEvent e) {
            std::lock_guard lock(rec.mutex);
            rec.events.push_back(std::move(e));
        };
    }

    // Runs one job and gives its final text; the progress texts land in `progress_texts`.
    std::string run(std::vector<std::int16_t> samples, bool truncated = false, double wall = 1.5) {
        // The job runs on the calling thread, and its progress texts wait in the channel until it
        // is done. The default wall time of 1.5 s differs on purpose-sized input such as
        // tone(16000), which lasts 1.0 s, so an event shows which of the two durations it carries.
        auto [tx, rx] = channel<std::string>();
        std::string text = process_recording(std::move(samples), truncated, config, stt, std::move(tx), wall, steps);
        std::optional<std::string> p;
        // Stops at the first answer that is not a value, be it an empty or a closed channel. The
        // texts are appended, so a test that calls run() twice finds both runs in progress_texts.
        while (rx.try_recv(p) == TryRecv::Value) {
            progress_texts.push_back(*p);
            p.reset();
        }
        return text;
    }

    std::vector<history::HistoryEntry> history_entries() {
        auto all = history::load_all();
        // A failed load counts as no entries, so a test that expects an entry then stops at its
        // size check.
        return all ? all.value() : std::vector<history::HistoryEntry>{};
    }

    // One service for the whole suite: the style client keeps its connections alive, and a
    // server that still holds one takes seconds to stop.
    static testutil::FakeCloud& shared_cloud() {
        static testutil::FakeCloud cloud;
        return cloud;
    }

    // The style requests of this test.
    std::vector<testutil::RecordedRequest> style_requests() const {
        auto all = cloud.requests();
        std::vector<testutil::RecordedRequest> out;
        // The shared service keeps the requests of earlier tests in its list. Starting at the
        // count taken in the constructor skips them.
        for (std::size_t i = first_request; i < all.size(); ++i) {
            if (all[i].path == "/transform") out.push_back(all[i]);
        }
        return out;
    }

    // Declared first, so the temporary home is set up before the other members are built and goes
    // away after them.
    testutil::ScopedXdgHome home;
    testutil::FakeCloud& cloud;
    std::size_t first_request;
    std::shared_ptr<testutil::FakeSpeechToText> stt = std::make_shared<testutil::FakeSpeechToText>();
    config::Config config = config::default_config();
    Steps steps;
    Recorder rec;
    std::vector<std::string> progress_texts;
};

TEST_F(PipelineTest, FastStylePastesCorrectedTextAndRecordsSuccess) {
    config.dictionary_terms = {"Kubernetes"};
    stt->set_default_transcript("  deploy to kubernets now \n");
    // The outer white space is gone before counting: 6 + 2 + 10 + 3 letters and three spaces make
    // 24.
    EXPECT_EQ(run(tone(16000)), "Colado 24 caracteres");
    EXPECT_THAT(rec.pasted, testing::ElementsAre("deploy to Kubernetes now"));
    EXPECT_THAT(progress_texts, testing::ElementsAre("Transcrevendo…"));
    EXPECT_TRUE(style_requests().empty());

    // A success carries the length of the audio, 16000 / 16000 = 1.0 s, and not the 1.5 s of wall
    // time passed by run().
    EXPECT_THAT(rec.events, testing::ElementsAre(UsageEvent{"fast", true, 4, std::nullopt, 1.0}));

    auto entries = history_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "deploy to Kubernetes now");
    EXPECT_EQ(entries[0].prompt_mode, "fast");
    EXPECT_DOUBLE_EQ(entries[0].duration_secs, 1.0);
}

TEST_F(PipelineTest, CharactersAreCountedAsUnicodeCharacters) {
    stt->set_default_transcript("ação");
    // The word takes 6 bytes in UTF-8, since "ç" and "ã" need two each, so a byte count would show
    // 6.
    EXPECT_EQ(run(tone(16000)), "Colado 4 caracteres");
}

struct StyleCase {
    const char* name;
    const char* token;
    std::optional<testutil::ScriptedAnswer> answer;  // nothing: no request expected
    bool unreachable = false;
    bool truncated = false;
    const char* result;
    const char* pasted;
    // True just for the case without a token, where no request is tried. Once one is tried, no
    // separate event follows, even if the service refuses it or can't be reached.
    bool success_event;
};

class StyleOutcomes : public PipelineTest, public testing::WithParamInterface<StyleCase> {};

TEST_P(StyleOutcomes, NoteSuffixAndEvent) {
    const StyleCase& c = GetParam();
    config.prompt_mode = config::PromptMode::Formal;
    config.api_token = c.token;
    if (c.unreachable) config.transcription_endpoint = testutil::refused_base_url();
    // The answer has to be in place before run(), which makes the request and returns after it.
    if (c.answer) cloud.script("/transform", *c.answer);
    stt->set_default_transcript("olá mundo");

    EXPECT_EQ(run(tone(16000), c.truncated), c.result);
    EXPECT_THAT(rec.pasted, testing::ElementsAre(c.pasted));
    EXPECT_EQ(rec.events.size(), c.success_event ? 1u : 0u);
    if (c.success_event) {
        EXPECT_EQ(rec.events[0], (UsageEvent{"formal", true, 2, std::nullopt, 1.0}));
        EXPECT_THAT(progress_texts, testing::ElementsAre("Transcrevendo…"));
    } else {
        // The second progress text is expected even for the unreachable service: it announces the
        // attempt, not its success.
        EXPECT_THAT(progress_texts, testing::ElementsAre("Transcrevendo…", "Ajustando…"));
    }
    if (c.answer) {
        auto sent = style_requests();
        ASSERT_EQ(sent.size(), 1u);
        const auto& req = sent[0];
        // The "styled" case stores the token as " tok ", so this also checks that the blanks
        // around it are dropped.
        EXPECT_EQ(req.header("authorization"), "Bearer tok");
        auto body = nlohmann::json::parse(req.body);
        EXPECT_EQ(body["text"], "olá mundo");
        EXPECT_EQ(body["promptMode"], "formal");
        EXPECT_FALSE(body.contains("dictionaryTerms"));
        EXPECT_EQ(body["telemetry"]["words"], 2);
        EXPECT_EQ(body["telemetry"]["durationMs"], 1000);
        EXPECT_EQ(body["telemetry"]["ok"], true);
    } else if (!c.unreachable) {
        EXPECT_TRUE(style_requests().empty());
    }
    // The history holds what was pasted.
    auto entries = history_entries();
    // A failed style still leaves one entry, with the unstyled text that was pasted instead.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, c.pasted);
    EXPECT_EQ(entries[0].prompt_mode, "formal");
}

testutil::ScriptedAnswer answer(int status, std::string body) {
    testutil::ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

// The counts follow the pasted text: "Olá, mundo." has 11 characters once trimmed, "olá mundo" has
// 9. A token of blanks counts as none and gives the same note as a 401. If both apply, the style
// note comes before the recording limit.
INSTANTIATE_TEST_SUITE_P(
    Pipeline, StyleOutcomes,
    testing::Values(StyleCase{"styled", " tok ", answer(200, R"({"text":"  Olá, mundo.\n"})"), false, false,
                              "Colado 11 caracteres", "Olá, mundo.", false},
                    StyleCase{"no token", "  ", std::nullopt, false, false,
                              "Colado 9 caracteres — sem estilo (conta não conectada)", "olá mundo", true},
                    StyleCase{"401", "tok", answer(401, "nope"), false, false,
                              "Colado 9 caracteres — sem estilo (conta não conectada)", "olá mundo", false},
                    StyleCase{"402", "tok", answer(402, "quota"), false, false,
                              "Colado 9 caracteres — sem estilo (limite de ajustes)", "olá mundo", false},
                    StyleCase{"500", "tok", answer(500, "boom"), false, false,
                              "Colado 9 caracteres — sem estilo (ajuste falhou)", "olá mundo", false},
                    StyleCase{"unreachable", "tok", std::nullopt, true, false,
                              "Colado 9 caracteres — sem estilo (ajuste falhou)", "olá mundo", false},
                    StyleCase{"styled and truncated", "tok", answer(200, R"({"text":"Olá, mundo."})"), false, true,
                              "Colado 11 caracteres (gravação limitada a 2 min)", "Olá, mundo.", false},
                    StyleCase{"note then limit", "tok", answer(402, ""), false, true,
                              "Colado 9 caracteres — sem estilo (limite de ajustes) (gravação limitada a 2 min)",
                              "olá mundo", false}),
    [](const testing::TestParamInfo<StyleCase>& i) {
        std::string n;
        // GoogleTest accepts no blanks in a parameter name, so "no token" becomes "no_token"; two
        // names must not become equal this way. The cast is needed because std::isalnum is
        // undefined for negative char values.
        for (char ch : std::string(i.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n;
    });

struct FailureCase {
    const char* name;
    std::vector<std::int16_t> samples;
    std::optional<std::string> stt_error;
    // Empty keeps the transcript set by the fixture. The gate cases leave this and stt_error empty
    // because they end before transcription.
    std::optional<std::string> transcript;
    const char* result;
    const char* code;
};

class Failures : public PipelineTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, UserTextAndFailureEvent) {
    const FailureCase& c = GetParam();
    if (c.stt_error) stt->set_default_error(*c.stt_error);
    if (c.transcript) stt->set_default_transcript(*c.transcript);
    // 2.25 s matches neither the default wall time nor the length of any sample set, so the event
    // below can't pass with the wrong duration.
    EXPECT_EQ(run(c.samples, false, 2.25), c.result);
    EXPECT_TRUE(rec.pasted.empty());
    EXPECT_TRUE(history_entries().empty());
    // A failure's event has no word count and carries the wall time of the press.
    EXPECT_THAT(rec.events, testing::ElementsAre(UsageEvent{"fast", false, 0, std::string(c.code), 2.25}));
}

// An empty recording has its own text and code and does not count as too short. A missing model
// gets a fixed explanation, while another transcriber error is appended to the message as it came.
// The names are used unchanged as test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Pipeline, Failures,
    testing::Values(
        FailureCase{"empty", {}, std::nullopt, std::nullopt, "Nenhum áudio capturado.", "dictation.empty_audio"},
        FailureCase{"too_short", tone(1279), std::nullopt, std::nullopt,
                    "Gravação muito curta — segure o atalho enquanto fala.", "speech_gate.too_short"},
        FailureCase{"silence", std::vector<std::int16_t>(16000, 0), std::nullopt, std::nullopt,
                    "Nenhuma fala detectada — tente falar mais perto do microfone.", "speech_gate.near_silence"},
        FailureCase{"blank_transcript", tone(16000), std::nullopt, std::string(" \n\t "), "A transcrição voltou vazia.",
                    "stt.empty_transcript"},
        FailureCase{"model_missing", tone(16000), std::string("Parakeet model not found"), std::nullopt,
                    "STT local: modelo indisponível. Na primeira ditação o modelo (~640 MB) é baixado uma vez para "
                    "este computador.",
                    "stt.model_missing"},
        FailureCase{"infer", tone(16000), std::string("ONNX run failed"), std::nullopt,
                    "Falha na transcrição local: ONNX run failed", "stt.infer"}),
    [](const testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

TEST_F(PipelineTest, PasteFailureKeepsTheHistoryEntry) {
    rec.paste_error = "Failed to set clipboard: no owner";
    EXPECT_EQ(run(tone(16000)), "Paste failed: Failed to set clipboard: no owner");
    auto entries = history_entries();
    // The entry is there although the paste failed, so the text is not lost to the user; this
    // holds only while history is written independently of the paste result.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "olá mundo");
    // The words are 0 although the transcript had two, and the duration is the default wall time
    // of run(), not the 1.0 s of audio.
    EXPECT_THAT(rec.events, testing::ElementsAre(UsageEvent{"fast", false, 0, std::string("dictation.paste"), 1.5}));
}

TEST_F(PipelineTest, EncodeFailure) {
    steps.wrap_in_wav = [](std::span<const std::int16_t>) -> expected<std::vector<std::uint8_t>, std::string> {
        return unexpected("Failed to finalize WAV: too big");
    };
    EXPECT_EQ(run(tone(16000)), "Falha ao codificar áudio: Failed to finalize WAV: too big");
    // Encoding comes before transcription, so its failure ends the job without a call to the
    // transcriber.
    EXPECT_EQ(stt->calls().transcribe_wav, 0u);
}

TEST_F(PipelineTest, TranscriberGetsTheCleanedWav) {
    run(tone(16000));
    auto wavs = stt->received_wavs();
    ASSERT_EQ(wavs.size(), 1u);
    // A 44-byte header and two bytes for each 16-bit mono sample: 32044 bytes. The clean-up must
    // therefore keep the number of samples.
    ASSERT_EQ(wavs[0].size(), 44u + 2u * 16000u);
    EXPECT_EQ(std::string(wavs[0].begin(), wavs[0].begin() + 4), "RIFF");
}

TEST_F(PipelineTest, LogLines) {
    std::vector<std::int16_t> square(16000);
    // The sign flips every 40 samples while the magnitude stays 32767, which makes peak and rms
    // exactly 1 and each frame active. The logged figures are then free of rounding doubts.
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 40) % 2 ? 32767 : -32767;
    testing::internal::CaptureStderr();
    run(square, true, 1.234);
    // 1000 samples last 0.0625 s, logged as 0.06s. They are silent as well as short, and the
    // expected reason shows that the length is tested first.
    run(std::vector<std::int16_t>(1000, 0), false, 0.5);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[dictation] attempt: samples=16000 wall=1.23s sample=1.00s peak=1.0000 rms=1.0000 "
                               "active=100.0% stt=local parakeet truncated\n"));
    EXPECT_THAT(err, HasSubstr("[dictation] speech_gate pass: 1.00s peak=1.0000 rms=1.0000 active=100.0%\n"));
    EXPECT_THAT(err, HasSubstr("[dictation] local STT (Parakeet ONNX): wav_bytes=32044 duration=1.00s "
                               "prompt_mode=fast\n"));
    // "olá mundo" has 9 characters but 10 bytes, so the log counts characters like the final text
    // does.
    EXPECT_THAT(err, HasSubstr("[dictation] local STT ok: chars=9 words≈2 duration=1.00s\n"));
    EXPECT_THAT(err, HasSubstr("[dictation] attempt rejected: speech_gate reason=speech_gate.too_short "
                               "code=speech_gate.too_short duration=0.06s peak=0.0000 rms=0.0000 active=0.0%\n"));
}

TEST_F(PipelineTest, StyleFailureLogKeepsServerTextOnOneLine) {
    config.prompt_mode = config::PromptMode::Casual;
    config.api_token = "tok";
    cloud.script("/transform", answer(500, "line one\n[dictation] forged line"));
    testing::internal::CaptureStderr();
    run(tone(16000));
    std::string err = testing::internal::GetCapturedStderr();
    // The line break in the server's text has become a space, so the log entry stays on one line.
    EXPECT_THAT(err, HasSubstr("[dictation] transform failed; pasting raw: Ajuste com IA falhou: HTTP 500: line one "
                               "[dictation] forged line\n"));
    EXPECT_THAT(err, testing::Not(HasSubstr("\n[dictation] forged line")));
}

// ---- The job thread ---------------------------------------------------------------------------

TEST_F(PipelineTest, JobSendsItsResultBeforeTheUsageEventIsHandedOver) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    bool recorded = false;
    // Must be replaced before JobInput is built below, which takes a copy of steps. The callback
    // refers to locals of this test, so the job has to be joined before they go out of scope.
    steps.record_usage = [&](const config::Config&, UsageEvent) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
        recorded = true;
        cv.notify_all();
    };
    auto [ptx, prx] = channel<std::string>();
    auto [rtx, rrx] = channel<std::string>();
    JobInput input{tone(16000), false, config, stt, 1.0, steps};
    std::thread job(run_job, std::move(input), std::move(ptx), std::move(rtx));

    // The result arrives while the usage hand-over (an upload, in the program) still blocks.
    std::optional<std::string> result;
    // Polls for up to 500 * 10 ms = 5 s and leaves as soon as a value arrives.
    for (int i = 0; i < 500 && rrx.try_recv(result) != TryRecv::Value; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Must not be an ASSERT: returning early would destroy a joinable std::thread, which ends the
    // process, with the job still waiting for release.
    EXPECT_EQ(result, "Colado 9 caracteres");
    {
        std::unique_lock lock(m);
        // Holds for sure at this point, since the callback can't get past its wait until release
        // is set below.
        EXPECT_FALSE(recorded);
        release = true;
        cv.notify_all();
        // Waiting gives up the mutex, which lets the job thread wake, set recorded and notify in
        // turn.
        cv.wait(lock, [&] { return recorded; });
    }
    job.join();
    std::optional<std::string> more;
    // Closed, and not merely empty: the job sent one result and its sender is gone.
    EXPECT_EQ(rrx.try_recv(more), TryRecv::Closed);
}

TEST_F(PipelineTest, JobThatDiesSendsNothing) {
    steps.paste = [](const std::string&) -> expected<void, std::string> { throw std::runtime_error("restore thread"); };
    auto [ptx, prx] = channel<std::string>();
    auto [rtx, rrx] = channel<std::string>();
    // Called directly on the test's thread, so an exception that left run_job would fail the test
    // here.
    run_job(JobInput{tone(16000), false, config, stt, 1.0, steps}, std::move(ptx), std::move(rtx));
    std::optional<std::string> out;
    // No text was sent, yet the channel is closed, which is how the receiver can tell a dead job
    // from one still running.
    EXPECT_EQ(rrx.try_recv(out), TryRecv::Closed);
}

}  // namespace
