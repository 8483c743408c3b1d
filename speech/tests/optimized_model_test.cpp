// Optimised copies of the model files: made after the first transcription, reused only while
// everything they were made from is the same, never trusted when damaged, written whole.

#include "quillon/optimized_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "quillon/parakeet_tdt.hpp"
#include "support.hpp"

namespace quillon::optimized_model {
namespace {

namespace fs = std::filesystem;
using parakeet_tdt::ParakeetTDT;
using quillon::testing::kModels;
using quillon::testing::TempDir;

constexpr const char* kEncoder = "encoder-model.int8.onnx";
constexpr const char* kJoint = "decoder_joint-model.int8.onnx";

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A private copy of the tone model folder, and the tone recording beside it.
struct ToneFolder {
    TempDir tmp;
    fs::path dir = tmp.path() / "model";
    fs::path wav = tmp.path() / "tones.wav";
    ToneFolder() {
        fs::create_directories(dir);
        for (const char* f : {kEncoder, kJoint, "vocab.txt"}) fs::copy_file(kModels / "tone" / f, dir / f);
        quillon::testing::write_file(
            wav,
            quillon::testing::wav_bytes(1, 1, 16000, 16, quillon::testing::pcm16(quillon::testing::tone_samples())));
    }
    fs::path encoder_copy() const { return beside_path(dir / kEncoder); }
    fs::path joint_copy() const { return beside_path(dir / kJoint); }
};

// XDG_CACHE_HOME pointed at a folder of the test's own while it lives.
struct PrivateUserCache {
    TempDir tmp;
    std::string saved;
    bool had = false;
    PrivateUserCache() {
        if (const char* v = std::getenv("XDG_CACHE_HOME")) {
            had = true;
            saved = v;
        }
        ::setenv("XDG_CACHE_HOME", tmp.path().c_str(), 1);
    }
    ~PrivateUserCache() {
        if (had)
            ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
        else
            ::unsetenv("XDG_CACHE_HOME");
    }
};

struct Loaded {
    Origin encoder;
    Origin joint;
    std::string text;
    std::vector<float> encoder_output;
};

// Loads the folder, checks the transcription and gives how the sessions were opened; the
// copies that were wanted are made before it returns.
Loaded load_and_transcribe(const ToneFolder& f, const std::optional<execution::ModelConfig>& config = std::nullopt) {
    auto engine = ParakeetTDT::from_pretrained(f.dir, config);
    EXPECT_TRUE(engine.has_value()) << engine.error().display();
    if (!engine) return {};
    Loaded out{engine->model().encoder_origin(), engine->model().decoder_joint_origin(), {}, {}};
    auto samples = audio::read_wav_samples(f.wav);
    EXPECT_TRUE(samples.has_value());
    auto features = audio::extract_features_with_cache(samples->samples, 16000, 1, engine->preprocessor_config(),
                                                       engine->feature_cache());
    EXPECT_TRUE(features.has_value());
    auto encoded = engine->model().run_encoder(features.value());
    EXPECT_TRUE(encoded.has_value());
    if (encoded) out.encoder_output = encoded->data;
    auto result = engine->transcribe_file(f.wav);
    EXPECT_TRUE(result.has_value()) << result.error().display();
    if (result) out.text = result->text;
    engine->finish_optimized_copies();
    return out;
}

// Replaces `from` by `to` (same length) inside the record at the end of a copy.
void edit_record(const fs::path& copy, const std::string& from, const std::string& to) {
    ASSERT_EQ(from.size(), to.size());
    std::string bytes = read_all(copy);
    const auto at = bytes.rfind(from);
    ASSERT_NE(at, std::string::npos) << from;
    bytes.replace(at, from.size(), to);
    quillon::testing::write_file(copy, bytes);
}

std::string record_value(const fs::path& copy, const std::string& key) {
    const std::string bytes = read_all(copy);
    const auto at = bytes.rfind("\n" + key + "=");
    if (at == std::string::npos) return {};
    const auto start = at + key.size() + 2;
    return bytes.substr(start, bytes.find('\n', start) - start);
}

TEST(OptimizedCopies, MadeAfterTheFirstTranscriptionThenUsedWithTheSameResults) {
    PrivateUserCache user_cache;
    ToneFolder f;
    const Loaded first = load_and_transcribe(f);
    EXPECT_EQ(first.encoder, Origin::ModelFile);
    EXPECT_EQ(first.joint, Origin::ModelFile);
    EXPECT_EQ(first.text, "Olá mundo capítulo 3");
    ASSERT_TRUE(fs::exists(f.encoder_copy()));
    ASSERT_TRUE(fs::exists(f.joint_copy()));
    EXPECT_EQ(f.encoder_copy().filename(), "encoder-model.int8.ort");
    EXPECT_THAT(record_value(f.encoder_copy(), "runtime"), ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));

    const Loaded again = load_and_transcribe(f);
    EXPECT_EQ(again.encoder, Origin::Copy);
    EXPECT_EQ(again.joint, Origin::Copy);
    EXPECT_EQ(again.text, first.text);
    ASSERT_FALSE(first.encoder_output.empty());
    EXPECT_EQ(again.encoder_output, first.encoder_output);  // bit for bit

    // Opened packed (the default) or unpacked, a session reads the same copy: prepacking happens
    // only when a session is opened and is not part of what a copy records.
    execution::ModelConfig unpacked;
    unpacked.encoder.prepack_weights_when_optimized = false;
    unpacked.decoder_joint.prepack_weights_when_optimized = false;
    const Loaded from_unpacked = load_and_transcribe(f, unpacked);
    EXPECT_EQ(from_unpacked.encoder, Origin::Copy);
    EXPECT_EQ(from_unpacked.joint, Origin::Copy);
    EXPECT_EQ(from_unpacked.text, first.text);
    EXPECT_EQ(from_unpacked.encoder_output, first.encoder_output);

    // Settings that the record cannot describe: no copies at all.
    execution::ModelConfig hooked;
    hooked.builder_hook = std::make_shared<std::function<voxtera::expected<void, Error>(execution::SessionBuilder&)>>(
        [](execution::SessionBuilder&) { return voxtera::expected<void, Error>{}; });
    const Loaded with_hook = load_and_transcribe(f, hooked);
    EXPECT_EQ(with_hook.encoder, Origin::NoCopy);
    EXPECT_EQ(with_hook.text, first.text);
}

// Each case spoils the encoder's copy (or the conditions it was made under); the engine then
// loads the model file, gives the same text, and makes the copy again.
struct SpoilCase {
    const char* name;
    std::function<void(const ToneFolder&)> spoil;
    std::optional<execution::ModelConfig> config;
};

TEST(OptimizedCopies, ACopyThatNoLongerMatchesOrIsDamagedIsRemade) {
    PrivateUserCache user_cache;
    execution::ModelConfig two_threads;
    two_threads.intra_op_threads = 2;
    const std::vector<SpoilCase> cases{
        {"another runtime version",
         [](const ToneFolder& f) {
             const std::string v = record_value(f.encoder_copy(), "runtime");
             std::string other = v;
             other[0] = other[0] == '9' ? '8' : '9';
             edit_record(f.encoder_copy(), "runtime=" + v, "runtime=" + other);
         },
         std::nullopt},
        {"another processor",
         [](const ToneFolder& f) {
             const std::string v = record_value(f.encoder_copy(), "cpu.vendor");
             ASSERT_FALSE(v.empty());
             std::string other = v;
             other[0] = other[0] == 'X' ? 'Y' : 'X';
             edit_record(f.encoder_copy(), "cpu.vendor=" + v, "cpu.vendor=" + other);
         },
         std::nullopt},
        {"fewer instruction-set extensions recorded",
         [](const ToneFolder& f) {
             const std::string v = record_value(f.encoder_copy(), "cpu.flags");
             edit_record(f.encoder_copy(), "cpu.flags=" + v, "cpu.flags=" + std::string(v.size(), ' '));
         },
         std::nullopt},
        {"another model file in its place",
         [](const ToneFolder& f) {
             const fs::path model = f.dir / kEncoder;
             fs::copy_file(model, f.dir / "replacement");
             fs::rename(f.dir / "replacement", model);
         },
         std::nullopt},
        {"the model file rewritten in place",
         [](const ToneFolder& f) {
             const fs::path model = f.dir / kEncoder;
             const auto when = fs::last_write_time(model);
             quillon::testing::write_file(model, read_all(model));
             fs::last_write_time(model, when);  // only the change time tells
         },
         std::nullopt},
        {"other session settings", [](const ToneFolder&) {}, two_threads},
        {"truncated",
         [](const ToneFolder& f) { fs::resize_file(f.encoder_copy(), fs::file_size(f.encoder_copy()) / 2); },
         std::nullopt},
        {"empty", [](const ToneFolder& f) { fs::resize_file(f.encoder_copy(), 0); }, std::nullopt},
        {"garbage",
         [](const ToneFolder& f) {
             quillon::testing::write_file(f.encoder_copy(), std::string(fs::file_size(f.encoder_copy()), 'x'));
         },
         std::nullopt},
        {"damaged model bytes under a valid record",
         [](const ToneFolder& f) {
             std::string bytes = read_all(f.encoder_copy());
             for (std::size_t i = 0; i < 64 && i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5);
             quillon::testing::write_file(f.encoder_copy(), bytes);
         },
         std::nullopt},
        {"a folder in its place",
         [](const ToneFolder& f) {
             fs::remove(f.encoder_copy());
             fs::create_directory(f.encoder_copy());
         },
         std::nullopt},
    };
    for (const SpoilCase& c : cases) {
        SCOPED_TRACE(c.name);
        ToneFolder f;
        load_and_transcribe(f, c.config);  // makes the copies with the case's settings
        ASSERT_TRUE(fs::is_regular_file(f.encoder_copy()));
        c.spoil(f);
        const Loaded spoiled = load_and_transcribe(f);
        if (c.config) {
            EXPECT_EQ(spoiled.encoder, Origin::ModelFile);
            EXPECT_EQ(spoiled.joint, Origin::ModelFile);
        } else {
            EXPECT_EQ(spoiled.encoder, Origin::ModelFile);
            EXPECT_EQ(spoiled.joint, Origin::Copy);
        }
        EXPECT_EQ(spoiled.text, "Olá mundo capítulo 3");
        const bool folder_in_place = fs::is_directory(f.encoder_copy());
        const Loaded remade = load_and_transcribe(f);
        if (folder_in_place) {
            // Nothing can be renamed over a folder: the model file keeps being used.
            EXPECT_EQ(remade.encoder, Origin::ModelFile);
        } else {
            EXPECT_EQ(remade.encoder, Origin::Copy);
        }
        EXPECT_EQ(remade.joint, Origin::Copy);
        EXPECT_EQ(remade.text, "Olá mundo capítulo 3");
        EXPECT_EQ(remade.encoder_output, spoiled.encoder_output);
    }
}

// Runs the transcription tool on `dir` in a child process (as the unprivileged user "nobody"
// when `as_nobody`); gives the child's pid.
pid_t start_tool(const fs::path& dir, const fs::path& wav, bool as_nobody) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 1);
        if (as_nobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
        ::execl(QUILLON_TRANSCRIBE_WAV_TOOL, QUILLON_TRANSCRIBE_WAV_TOOL, dir.c_str(), wav.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    }
    return out;
}

TEST(OptimizedCopies, TwoProcessesMakingThemAtOnceLeaveOneWholeCopyEach) {
    PrivateUserCache user_cache;
    ToneFolder f;
    const pid_t a = start_tool(f.dir, f.wav, false);
    const pid_t b = start_tool(f.dir, f.wav, false);
    EXPECT_EQ(wait_exit(a), 0);
    EXPECT_EQ(wait_exit(b), 0);
    EXPECT_THAT(leftovers(f.dir), ::testing::IsEmpty());
    std::size_t copies = 0;
    for (const auto& e : fs::directory_iterator(f.dir)) copies += e.path().extension() == ".ort";
    EXPECT_EQ(copies, 2u);
    const Loaded loaded = load_and_transcribe(f);
    EXPECT_EQ(loaded.encoder, Origin::Copy);
    EXPECT_EQ(loaded.joint, Origin::Copy);
    EXPECT_EQ(loaded.text, "Olá mundo capítulo 3");
}

TEST(OptimizedCopies, AModelFolderThatCannotBeWrittenUsesThePerUserCache) {
    PrivateUserCache user_cache;
    ToneFolder f;
    const bool root = ::geteuid() == 0;
    // Root writes anywhere: the tool then runs as "nobody", who may read the folder but not write it.
    ASSERT_EQ(::chmod(f.tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(user_cache.tmp.path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(f.dir.c_str(), 0555), 0);
    EXPECT_EQ(wait_exit(start_tool(f.dir, f.wav, root)), 0);
    ASSERT_EQ(::chmod(f.dir.c_str(), 0755), 0);

    EXPECT_FALSE(fs::exists(f.encoder_copy()));
    const auto in_cache = user_cache_path(f.dir / kEncoder);
    ASSERT_TRUE(in_cache);
    EXPECT_EQ(in_cache->parent_path(), user_cache.tmp.path() / "quillon" / "optimized-models");
    EXPECT_TRUE(fs::is_regular_file(*in_cache));
    EXPECT_THAT(leftovers(in_cache->parent_path()), ::testing::IsEmpty());

    ASSERT_EQ(::chmod(f.dir.c_str(), 0555), 0);
    const Loaded loaded = load_and_transcribe(f);
    ASSERT_EQ(::chmod(f.dir.c_str(), 0755), 0);
    EXPECT_EQ(loaded.encoder, Origin::Copy);
    EXPECT_EQ(loaded.joint, Origin::Copy);
    EXPECT_EQ(loaded.text, "Olá mundo capítulo 3");
}

}  // namespace
}  // namespace quillon::optimized_model
