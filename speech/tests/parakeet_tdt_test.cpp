/*
 * Runs the speech engine on small test models and checks what comes out: tokens, frames, text,
 * timings, error texts, memory held after a run and CPU use while idle. Several tests write a
 * generated tone signal to a temporary WAV file, then call transcribe_file or go step by step from
 * samples to features to the model. The expected values hang together: the sample count fixes the
 * file size and the number of feature rows, and the token frames fix the start times. A change to
 * the tone signal therefore changes expectations in more than one test.
 */
#include "quillon/parakeet_tdt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "support.hpp"

namespace quillon::parakeet_tdt {
namespace {

namespace fs = std::filesystem;
using quillon::testing::kModels;
using quillon::testing::TempDir;
using quillon::testing::write_file;

// The file lives in the caller's folder, so the returned path is good only while that TempDir
// exists. PCM, one channel, 16000 Hz, 16 bits: the rate must stay at 16000, since the engine
// refuses others instead of resampling.
fs::path write_tone_wav(const TempDir& dir) {
    const fs::path p = dir.path() / "tones.wav";
    write_file(p,
               quillon::testing::wav_bytes(1, 1, 16000, 16, quillon::testing::pcm16(quillon::testing::tone_samples())));
    return p;
}

// A model directory made of the given pair's model files and a vocabulary of our own.
void copy_models(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    // copy_file without options throws when the target exists, so the destination must not hold
    // these two files yet. No vocabulary is copied: the caller writes vocab.txt, or leaves it out
    // to test that case.
    for (const char* f : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx"}) fs::copy_file(from / f, to / f);
}

TEST(ParakeetTDT, ToneRecordingEndToEnd) {
    TempDir dir;
    const fs::path wav = write_tone_wav(dir);
    // A 44-byte header plus 47360 samples of 2 bytes: 44 + 94720 = 94764.
    EXPECT_EQ(fs::file_size(wav), 94764u);

    auto engine = ParakeetTDT::from_pretrained(kModels / "tone");
    ASSERT_TRUE(engine.has_value()) << engine.error().display();
    EXPECT_EQ(engine->model_dir(), kModels / "tone");

    // Tokens, frames and durations of the decoding itself.
    auto samples = audio::read_wav_samples(wav);
    ASSERT_TRUE(samples.has_value());
    EXPECT_EQ(samples->samples.size(), 47360u);
    auto features = audio::extract_features_with_cache(samples->samples, 16000, 1, engine->preprocessor_config(),
                                                       engine->feature_cache());
    ASSERT_TRUE(features.has_value());
    // At a step of 160 samples, 47360 / 160 = 296 steps, plus one row, gives 297.
    EXPECT_EQ(features->rows, 297u);
    auto decoded = engine->model().forward(features.value());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_THAT(decoded->tokens, ::testing::ElementsAre(1, 2, 3, 4));
    // One frame is 0.08 s here. The first tone starts at sample 2560, which is 0.16 s or frame 2.
    // A tone and the gap after it take 7680 + 3840 = 11520 samples, 0.72 s or 9 frames, hence 2,
    // 11, 20, 29.
    EXPECT_THAT(decoded->frames, ::testing::ElementsAre(2, 11, 20, 29));
    EXPECT_THAT(decoded->durations, ::testing::ElementsAre(4, 4, 4, 4));

    // The file entry point: text and timings.
    auto result = engine->transcribe_file(wav);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->text, "Olá mundo capítulo 3");
    // ASSERT, not EXPECT: the loop below indexes four tokens and would read past the end of a
    // shorter list.
    ASSERT_EQ(result->tokens.size(), 4u);
    // Each token keeps its leading space, while the joined text above starts without one.
    const char* texts[] = {" Olá", " mundo", " capítulo", " 3"};
    const float starts[] = {0.16f, 0.88f, 1.60f, 2.32f};
    // A token ends where the next one starts, not after its own duration: 4 frames would be 0.32
    // s, yet the first token lasts from 0.16 to 0.88. The last has no successor and ends 0.01 s
    // after its start.
    const float ends[] = {0.88f, 1.60f, 2.32f, 2.33f};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(result->tokens[i].text, texts[i]);
        EXPECT_FLOAT_EQ(result->tokens[i].start, starts[i]);
        EXPECT_FLOAT_EQ(result->tokens[i].end, ends[i]);
    }

    // A second run on the same engine gives the same result.
    auto again = engine->transcribe_file(wav);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->text, result->text);
}

// Giving the encoder's arena back between runs changes no result, and only a run at least as
// long as the configured length leaves anything to give back.
TEST(ParakeetTDT, ReleasingRunMemoryKeepsResults) {
    TempDir dir;
    const fs::path wav = write_tone_wav(dir);
    auto samples = audio::read_wav_samples(wav);
    ASSERT_TRUE(samples.has_value());
    // The recording gives 297 rows, so thresholds 0 and 100 are reached and 298 is missed by a
    // single row. The last pass thus covers a run that leaves nothing held.
    for (const std::size_t after_frames : {std::size_t{0}, std::size_t{100}, std::size_t{298}}) {
        SCOPED_TRACE(after_frames);
        execution::ModelConfig config;
        // The threshold is handed over at load, so each pass needs an engine of its own.
        config.shrink_arena_after_frames = after_frames;
        auto engine = ParakeetTDT::from_pretrained(kModels / "tone", config);
        ASSERT_TRUE(engine.has_value()) << engine.error().display();
        auto features = audio::extract_features_with_cache(samples->samples, 16000, 1, engine->preprocessor_config(),
                                                           engine->feature_cache());
        ASSERT_TRUE(features.has_value());
        ASSERT_EQ(features->rows, 297u);
        EXPECT_FALSE(engine->model().holds_run_memory());
        // A release with nothing held must succeed, so callers need not ask holds_run_memory
        // first.
        EXPECT_TRUE(engine->release_run_memory().has_value()) << "nothing to give back yet";

        // Calls run_encoder rather than forward, because the raw encoder output is compared with a
        // second run below.
        auto first = engine->model().run_encoder(features.value());
        ASSERT_TRUE(first.has_value()) << first.error().display();
        EXPECT_EQ(engine->model().holds_run_memory(), after_frames <= 297);
        // In the 298 pass nothing is held here either, and the release must still succeed.
        auto released = engine->release_run_memory();
        ASSERT_TRUE(released.has_value()) << released.error().display();
        EXPECT_FALSE(engine->model().holds_run_memory());

        auto second = engine->model().run_encoder(features.value());
        ASSERT_TRUE(second.has_value()) << second.error().display();
        EXPECT_EQ(second->shape, first->shape);
        // Exact equality of the floats with no tolerance, so even a last-bit difference after the
        // release fails.
        EXPECT_EQ(second->data, first->data) << "bit-identical after the release";
        auto text = engine->transcribe_file(wav);
        ASSERT_TRUE(text.has_value()) << text.error().display();
        EXPECT_EQ(text->text, "Olá mundo capítulo 3");
    }
}

TEST(ParakeetTDT, BlankIsTheLastEntryWhateverTheVocabularySays) {
    // <blk> at id 3 and <pad> at 15: the decoder still treats 15 as blank and emits 3, which the
    // text step then drops as a special token.
    TempDir dir;
    const fs::path d = dir.path() / "model";
    copy_models(kModels / "scripted", d);
    // Sixteen entries, ids 0 to 15 without a gap. A <blk> line normally names the vocabulary's
    // blank, which would be 3 here, while the model keeps to the last id.
    std::string vocab = "<unk> 0\n";
    for (int i = 1; i < 15; ++i)
        vocab += (i == 3 ? std::string("<blk>") : "\xE2\x96\x81t" + std::to_string(i)) + " " + std::to_string(i) + "\n";
    vocab += "<pad> 15\n";
    write_file(d / "vocab.txt", vocab);
    auto engine = ParakeetTDT::from_pretrained(d);
    ASSERT_TRUE(engine.has_value()) << engine.error().display();
    // Two rows, each producing one token: the high score in column 3 gives token 3, the one in
    // column 5 gives token 5. Column 17 is 16 + 1, index 1 after the 16 token columns.
    audio::Matrix f(2, 128);
    f.at(0, 3) = 9;
    f.at(0, 17) = 1;  // duration 1
    f.at(1, 5) = 9;
    f.at(1, 17) = 1;
    auto decoded = engine->model().forward(f);
    ASSERT_TRUE(decoded.has_value());
    // If the decoder took 3 as blank, only token 5 would come out.
    EXPECT_THAT(decoded->tokens, ::testing::ElementsAre(3, 5));
    const auto text =
        engine->decoder().decode_with_timestamps(decoded->tokens, decoded->frames, decoded->durations, 160, 16000);
    EXPECT_EQ(text.text, "t5");
}

TEST(ParakeetTDT, LoadAndTranscriptionErrorTexts) {
    TempDir dir;
    const fs::path root = dir.path();
    // Each directory below is broken in one way only, so the reported error has a single possible
    // cause.
    write_file(root / "file.txt", "x");
    const fs::path no_vocab = root / "no-vocab";
    copy_models(kModels / "tone", no_vocab);
    const fs::path empty_vocab = root / "empty-vocab";
    copy_models(kModels / "tone", empty_vocab);
    write_file(empty_vocab / "vocab.txt", "");
    const fs::path bad_vocab = root / "bad-vocab";
    copy_models(kModels / "tone", bad_vocab);
    // The first line is valid, so the failure comes from the second. 4000000000 still fits in 32
    // unsigned bits but is above the limit, 1048575 or 2^20 - 1.
    write_file(bad_vocab / "vocab.txt", "a 1\nhuge 4000000000\n");
    const fs::path no_encoder = root / "no-encoder";
    fs::create_directories(no_encoder);
    write_file(no_encoder / "vocab.txt", "a 0\n");
    const fs::path broken = root / "broken";
    copy_models(kModels / "tone", broken);
    write_file(broken / "vocab.txt", "a 0\n");
    // Must follow copy_models, which would throw on an encoder file already there. Since a file of
    // the right name exists, loading gets past the search for an encoder and fails inside ONNX
    // Runtime.
    write_file(broken / "encoder-model.int8.onnx", "garbage");

    struct Case {
        fs::path dir;
        Error::Kind kind;
        std::string text;  // display text, or its start for ONNX Runtime's own messages
    };
    const Case cases[] = {
        {root / "file.txt", Error::Kind::Config,
         "Config error: TDT model path must be a directory: " + (root / "file.txt").string()},
        {root / "absent", Error::Kind::Config,
         "Config error: TDT model path must be a directory: " + (root / "absent").string()},
        {no_vocab, Error::Kind::Config, "Config error: vocab.txt not found in " + no_vocab.string()},
        {empty_vocab, Error::Kind::Config,
         "Config error: Vocab file has no tokens: " + (empty_vocab / "vocab.txt").string()},
        {bad_vocab, Error::Kind::Config,
         "Config error: Invalid token ID in vocab: 4000000000 is above the largest allowed id 1048575"},
        {no_encoder, Error::Kind::Config, "Config error: No encoder model found in " + no_encoder.string()},
        {broken, Error::Kind::OnnxRuntime, "ONNX Runtime error: "},
    };
    for (const Case& c : cases) {
        auto engine = ParakeetTDT::from_pretrained(c.dir);
        ASSERT_FALSE(engine.has_value()) << c.dir;
        EXPECT_EQ(engine.error().kind(), c.kind) << c.dir;
        if (c.kind == Error::Kind::OnnxRuntime) {
            EXPECT_THAT(engine.error().display(), ::testing::StartsWith(c.text));
        } else {
            EXPECT_EQ(engine.error().display(), c.text);
        }
    }

    // Transcription failures: a missing file, a wrong rate.
    auto engine = ParakeetTDT::from_pretrained(kModels / "tone");
    ASSERT_TRUE(engine.has_value());
    auto r = engine->transcribe_file(root / "missing.wav");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Audio processing error: No such file or directory (os error 2)");
    // A well-formed file with four samples, two per channel, so reading it succeeds and the rate
    // is what gets reported.
    write_file(root / "cd.wav", quillon::testing::wav_bytes(1, 2, 44100, 16, quillon::testing::pcm16({1, 2, 3, 4})));
    r = engine->transcribe_file(root / "cd.wav");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "Audio processing error: Audio sample rate 44100 doesn't match expected 16000. Please resample your "
              "audio first.");
}

// Sums the CPU time of all threads in the process, so spinning workers show up even while the
// calling thread sleeps. Elapsed time could not tell the two apart.
double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

TEST(ParakeetTDT, IdleAfterTranscriptionDoesNotSpin) {
    // ONNX Runtime's worker threads spin after each run unless told not to; with spinning on,
    // this window costs about 0.09 CPU seconds, with it off about 0.001.
    TempDir dir;
    const fs::path wav = write_tone_wav(dir);
    auto engine = ParakeetTDT::from_pretrained(kModels / "tone");
    ASSERT_TRUE(engine.has_value());
    ASSERT_TRUE(engine->transcribe_file(wav).has_value());
    // The optimised copies a first transcription starts are work, not spinning.
    engine->finish_optimized_copies();
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The bound lies between the two costs given above: 30 times the quiet 0.001 and a third of
    // the spinning 0.09.
    EXPECT_LT(process_cpu_seconds() - before, 0.03);
}

// Other tests compare whole display texts, so they also rely on these prefixes, colon and space
// included.
TEST(ErrorTexts, EveryKindHasItsPrefix) {
    EXPECT_EQ(Error::Io("x").display(), "IO error: x");
    EXPECT_EQ(Error::OnnxRuntime("x").display(), "ONNX Runtime error: x");
    EXPECT_EQ(Error::Audio("x").display(), "Audio processing error: x");
    EXPECT_EQ(Error::Model("x").display(), "Model error: x");
    EXPECT_EQ(Error::Tokenizer("x").display(), "Tokenizer error: x");
    EXPECT_EQ(Error::Config("x").display(), "Config error: x");
}

}  // namespace
}  // namespace quillon::parakeet_tdt
