// Optimised copies of the model files: made after the first transcription, reused only while
// everything they were made from is the same, never trusted when damaged, written whole.

#include "quillon/optimized_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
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
        const Loaded remade = load_and_transcribe(f);
        // Nothing can be renamed over a folder: that copy is made in the per-user cache instead.
        EXPECT_EQ(remade.encoder, Origin::Copy);
        EXPECT_EQ(remade.joint, Origin::Copy);
        EXPECT_EQ(remade.text, "Olá mundo capítulo 3");
        EXPECT_EQ(remade.encoder_output, spoiled.encoder_output);
    }
}

// Appends a footer whose two sizes add up to the file's size only by wrapping past 2^64.
void wrap_footer(const fs::path& copy) {
    std::string bytes = read_all(copy);
    const std::string magic = bytes.substr(bytes.size() - 40, 24);
    const std::uint64_t size = bytes.size();
    const std::uint64_t record = size - 40 + 1;  // one more than precedes the footer
    const std::uint64_t model = ~std::uint64_t{0};  // model + record + 40 == size (mod 2^64)
    bytes.replace(bytes.size() - 16, 8, reinterpret_cast<const char*>(&model), 8);
    bytes.replace(bytes.size() - 8, 8, reinterpret_cast<const char*>(&record), 8);
    ASSERT_EQ(bytes.substr(bytes.size() - 40, 24), magic);
    quillon::testing::write_file(copy, bytes);
}

constexpr uid_t kOtherUser = 65534;  // "nobody"

// Each case puts a copy the engine must not trust where it looks (valid but for who owns it or
// where it lies, or damaged): the engine loads the model file, gives the same text, and makes
// and uses a copy of its own, beside the model when the folder is safe, else in the per-user
// cache.
struct TrustCase {
    const char* name;
    bool needs_two_users;
    std::function<void(const ToneFolder&)> plant;
    bool remade_beside;
};

TEST(OptimizedCopies, ACopyThatIsNotSafelyOursIsNeverUsed) {
    const bool root = ::geteuid() == 0;
    const std::vector<TrustCase> cases{
        {"another user's copy", true,
         [](const ToneFolder& f) { ASSERT_EQ(::chown(f.encoder_copy().c_str(), kOtherUser, kOtherUser), 0); }, true},
        {"another user's copy in a shared folder", true,
         [](const ToneFolder& f) {
             ASSERT_EQ(::chown(f.encoder_copy().c_str(), kOtherUser, kOtherUser), 0);
             ASSERT_EQ(::chmod(f.dir.c_str(), 01777), 0);
         },
         false},
        {"a copy others can write", false,
         [](const ToneFolder& f) { ASSERT_EQ(::chmod(f.encoder_copy().c_str(), 0664), 0); }, true},
        {"a symbolic link to a copy", false,
         [](const ToneFolder& f) {
             const fs::path elsewhere = f.tmp.path() / "elsewhere.ort";
             fs::rename(f.encoder_copy(), elsewhere);
             fs::create_symlink(elsewhere, f.encoder_copy());
         },
         true},
        {"a folder others can write", false,
         [](const ToneFolder& f) { ASSERT_EQ(::chmod(f.dir.c_str(), 0777), 0); }, false},
        {"a footer whose sizes wrap past 2^64", false, [](const ToneFolder& f) { wrap_footer(f.encoder_copy()); },
         true},
    };
    for (const TrustCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_two_users && !root) {
            std::printf("[  SKIPPED ] %s: needs a second user (run as root)\n", c.name);
            continue;
        }
        PrivateUserCache user_cache;
        ToneFolder f;
        load_and_transcribe(f);
        ASSERT_TRUE(fs::is_regular_file(f.encoder_copy()));
        const std::string planted = read_all(f.encoder_copy());
        c.plant(f);

        const Loaded refused = load_and_transcribe(f);
        EXPECT_EQ(refused.encoder, Origin::ModelFile);
        EXPECT_EQ(refused.text, "Olá mundo capítulo 3");
        const auto in_cache = user_cache_path(f.dir / kEncoder);
        ASSERT_TRUE(in_cache);
        if (c.remade_beside) {
            struct stat st {};
            ASSERT_EQ(::lstat(f.encoder_copy().c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_EQ(st.st_mode & 0777, 0644u);
            EXPECT_FALSE(fs::exists(*in_cache));
        } else {
            // Left as it was; the copy in use is the user's own.
            EXPECT_EQ(read_all(f.encoder_copy()), planted);
            EXPECT_TRUE(fs::is_regular_file(*in_cache));
            struct stat st {};
            ASSERT_EQ(::stat(in_cache->parent_path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
        const Loaded remade = load_and_transcribe(f);
        EXPECT_EQ(remade.encoder, Origin::Copy);
        EXPECT_EQ(remade.joint, Origin::Copy);
        EXPECT_EQ(remade.text, "Olá mundo capítulo 3");
        EXPECT_EQ(remade.encoder_output, refused.encoder_output);
        ::chmod(f.dir.c_str(), 0755);
    }
}

TEST(OptimizedCopies, AnEngineLoadedFromACopyOutlivesTheCopyShrinking) {
    PrivateUserCache user_cache;
    ToneFolder f;
    load_and_transcribe(f);
    auto engine = ParakeetTDT::from_pretrained(f.dir);
    ASSERT_TRUE(engine.has_value()) << engine.error().display();
    ASSERT_EQ(engine->model().encoder_origin(), Origin::Copy);
    for (const fs::path& copy : {f.encoder_copy(), f.joint_copy()}) fs::resize_file(copy, 4096);
    auto result = engine->transcribe_file(f.wav);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->text, "Olá mundo capítulo 3");
}

TEST(OptimizedCopies, TemporaryFilesOfUnfinishedCopiesAreRemovedButNotThoseBeingWritten) {
    PrivateUserCache user_cache;
    ToneFolder f;
    // Left by processes that were killed (no lock: their writer is gone), and one being written
    // now (its writer holds the lock).
    const fs::path stale_empty = f.dir / ".encoder-model.int8.ort.4242-0.tmp";
    const fs::path stale_part = f.dir / ".decoder_joint-model.int8.ort.4243-1.tmp";
    const fs::path live = f.dir / ".encoder-model.int8.ort.4244-0.tmp";
    const fs::path live_scratch = f.dir / ".encoder-model.int8.ort.4244-0.tmp.rewritten.tmp";  // its rewritten model
    const fs::path stale_scratch = f.dir / ".encoder-model.int8.ort.4242-0.tmp.rewritten.tmp";
    const fs::path unrelated = f.dir / ".notes.tmp";
    quillon::testing::write_file(stale_empty, "");
    quillon::testing::write_file(stale_part, std::string(100000, 'x'));
    quillon::testing::write_file(live, std::string(1000, 'y'));
    quillon::testing::write_file(unrelated, "mine");
    quillon::testing::write_file(live_scratch, std::string(500, 'z'));
    quillon::testing::write_file(stale_scratch, std::string(500, 'w'));
    const int writer = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);

    // At the next load.
    auto engine = ParakeetTDT::from_pretrained(f.dir);
    ASSERT_TRUE(engine.has_value()) << engine.error().display();
    EXPECT_FALSE(fs::exists(stale_empty));
    EXPECT_FALSE(fs::exists(stale_part));
    EXPECT_FALSE(fs::exists(stale_scratch));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(live_scratch));
    EXPECT_TRUE(fs::exists(unrelated));

    // After a copy is made, once its writer is gone.
    ::close(writer);
    auto result = engine->transcribe_file(f.wav);
    ASSERT_TRUE(result.has_value());
    engine->finish_optimized_copies();
    EXPECT_TRUE(fs::is_regular_file(f.encoder_copy()));
    EXPECT_FALSE(fs::exists(live));
    EXPECT_FALSE(fs::exists(live_scratch));
    EXPECT_TRUE(fs::exists(unrelated));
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
    if (root) {
        // "nobody" uses its copy: a second run leaves it as it is (a refused copy is remade).
        struct stat before {}, after {};
        ASSERT_EQ(::stat(in_cache->c_str(), &before), 0);
        EXPECT_EQ(wait_exit(start_tool(f.dir, f.wav, true)), 0);
        ASSERT_EQ(::stat(in_cache->c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    const Loaded loaded = load_and_transcribe(f);
    ASSERT_EQ(::chmod(f.dir.c_str(), 0755), 0);
    // Root never uses the copies "nobody" made.
    EXPECT_EQ(loaded.encoder, root ? Origin::ModelFile : Origin::Copy);
    EXPECT_EQ(loaded.joint, root ? Origin::ModelFile : Origin::Copy);
    EXPECT_EQ(loaded.text, "Olá mundo capítulo 3");
}

}  // namespace
}  // namespace quillon::optimized_model
