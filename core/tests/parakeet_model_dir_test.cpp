// Model directory resolution, the completeness test, is_ready and the temporary WAV folder.

#include "voxtera/stt/parakeet.hpp"

#include "status.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

namespace fs = std::filesystem;
using voxtera::stt::parakeet::kModelDirName;
using voxtera::stt::parakeet::kModelFiles;
using voxtera::stt::parakeet::Options;
using voxtera::stt::parakeet::ParakeetStt;
using voxtera::testutil::error_of;
using voxtera::testutil::ScopedEnv;
using voxtera::testutil::ScopedXdgHome;
using voxtera::testutil::TempDir;

namespace {

// Creates missing parent folders, then writes `size` bytes of 'x'. Opening the stream truncates,
// so a second call on the same path can also shrink a file: the "vocab exactly 1024" case turns
// 2048 bytes into 1024 this way.
void write_sized(const fs::path& p, std::size_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

// 2048 bytes is comfortably above the 1024 limit that the completeness test below pins down. The
// content is plain 'x', so a folder counts as complete by file type and size, not by what the
// files hold.
void make_complete(const fs::path& dir) {
    for (auto f : kModelFiles) write_sized(dir / f, 2048);
}

// The old file has to go first, because mkfifo fails when the path exists. Removing a path that
// does not exist is no error, so this also serves for a brand new name such as "pipe". ASSERT_EQ
// returns from this helper alone; the calling test goes on, marked as failed.
void replace_with_fifo(const fs::path& p) {
    fs::remove(p);
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

// Changes the working directory for one test.
class ScopedCwd {
public:
    // The initializer list runs before the body, so `old_` holds the previous directory. The
    // working directory belongs to the whole process, so two of these must nest, not overlap.
    explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old_); }

private:
    fs::path old_;
};

// A front whose development layout points into the test's folder, so a model lying in this
// source tree never changes the outcome.
struct Front {
    // Members are built in this order and destroyed in reverse. `stt` is filled in the constructor
    // body, after `env_` as well, so the instance is created with the temporary folders and the
    // variable already in place.
    TempDir root;
    ScopedXdgHome xdg;
    std::shared_ptr<ParakeetStt> stt;

    // Without an argument the variable is removed for the lifetime of the Front, so a value set in
    // the developer's shell cannot leak into a test.
    explicit Front(std::optional<std::string> env_value = std::nullopt)
        : env_(voxtera::stt::parakeet::kModelDirEnv, std::move(env_value)) {
        Options o;
        o.source_tree_model_dir = root.path() / "source-tree" / std::string(kModelDirName);
        o.hub_url = "http://127.0.0.1:9";  // never reached in these tests
        stt = ParakeetStt::create(o);
    }
    // Spells out the expected cache path separately from `model_cache_dir()`, so the tests compare
    // two independent results. It creates nothing on disk.
    fs::path cache() const { return xdg.data_home() / "Voxtera" / "models" / std::string(kModelDirName); }

private:
    ScopedEnv env_;
};

}  // namespace

TEST(ParakeetModelDir, CacheDirFollowsTheVariableAndTheDataFolder) {
    {
        Front f;
        auto dir = f.stt->model_cache_dir();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(dir.value(), f.cache());
    }
    {
        Front f("  \t ");
        EXPECT_EQ(f.stt->model_cache_dir().value(), f.cache()) << "blank counts as unset here";
    }
    {
        // Surrounding whitespace, the newline included, is trimmed before the value becomes a
        // path.
        Front f(" /opt/models/x \n");
        EXPECT_EQ(f.stt->model_cache_dir().value(), fs::path("/opt/models/x"));
    }
    {
        // The bytes 0xff and 0xfe cannot occur in valid UTF-8, so the whole value is dropped,
        // including its readable "/opt/" start.
        Front f(std::string("/opt/\xff\xfe"));
        EXPECT_EQ(f.stt->model_cache_dir().value(), f.cache()) << "a value that is not text is unset";
    }
    {
        // Without XDG_DATA_HOME and HOME the user's home comes from the password database.
        Front f;
        // The Front was created while XDG_DATA_HOME was still set, yet the result must change now.
        // The environment therefore has to be read on each call and not stored at creation.
        ScopedEnv data("XDG_DATA_HOME", std::nullopt);
        ScopedEnv home("HOME", std::nullopt);
        const struct passwd* entry = ::getpwuid(::getuid());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(f.stt->model_cache_dir().value(),
                  fs::path(entry->pw_dir) / ".local/share" / "Voxtera" / "models" / kModelDirName);
    }
}

// A user with no home anywhere (no HOME, no XDG_DATA_HOME, no password entry): no folder to
// download into, said in the user's language.
TEST(ParakeetModelDir, WithoutAnyHomeTheCacheDirIsRefused) {
    // Only root can switch to an arbitrary uid, so the test is skipped for ordinary users.
    if (::geteuid() != 0) GTEST_SKIP() << "needs to become a user without a password entry";
    Front f;
    // The uid change cannot be undone and the environment is process-wide, so both happen in a
    // child process. The parent stays root for the tests that follow.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through `_exit` in each branch. A normal return would run the destructors
    // of `f` and the rest of the test program a second time. Exit code 0 means as expected or
    // nothing to check, 10 a failed switch of user, 11 a wrong result.
    if (child == 0) {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("HOME");
        // The group must change first: once the uid is no longer root, the process may not change
        // its gid.
        if (::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(10);
        if (::getpwuid(54321) != nullptr) ::_exit(0);  // the uid exists here after all: nothing to check
        auto dir = f.stt->model_cache_dir();
        ::_exit(!dir && dir.error() == "Não foi possível resolver o diretório de dados do app." ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this must hold before WEXITSTATUS means
    // anything.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ParakeetModelDir, CompletenessNeedsThreeRegularFilesOverOneKiB) {
    struct Case {
        const char* name;
        // Fills a fresh, empty folder. Most failing cases start from a complete model and spoil
        // one thing, so the expected result hangs on that one difference.
        std::function<void(const fs::path&)> make;
        bool complete;
    };
    const Case cases[] = {
        {"all three", [](const fs::path& d) { make_complete(d); }, true},
        {"nothing", [](const fs::path&) {}, false},
        {"vocab exactly 1024",
         [](const fs::path& d) {
             make_complete(d);
             // The limit is strict: 1024 bytes is still incomplete, and 1025 in the next case is
             // the smallest size that passes.
             write_sized(d / "vocab.txt", 1024);
         },
         false},
        {"vocab 1025",
         [](const fs::path& d) {
             make_complete(d);
             write_sized(d / "vocab.txt", 1025);
         },
         true},
        {"encoder missing",
         [](const fs::path& d) {
             make_complete(d);
             fs::remove(d / kModelFiles[0]);
         },
         false},
        {"decoder is a folder",
         [](const fs::path& d) {
             make_complete(d);
             fs::remove(d / kModelFiles[1]);
             // The name exists but is a folder, so a bare existence check would not be enough.
             fs::create_directories(d / kModelFiles[1]);
         },
         false},
        {"links to complete files",
         [](const fs::path& d) {
             make_complete(d / "real");
             // Links are followed: what counts is the type and size of the target, not of the
             // link.
             for (auto f : kModelFiles) fs::create_symlink(d / "real" / f, d / f);
         },
         true},
        {"dangling link",
         [](const fs::path& d) {
             make_complete(d);
             fs::remove(d / "vocab.txt");
             // The target "gone" is not created, so the entry is visible in the folder while
             // following it fails. That must give false, not an error.
             fs::create_symlink(d / "gone", d / "vocab.txt");
         },
         false},
        // A FIFO is never opened: it would keep the loader waiting for a writer.
        {"encoder is a FIFO",
         [](const fs::path& d) {
             make_complete(d);
             replace_with_fifo(d / kModelFiles[0]);
         },
         false},
        {"decoder is a FIFO",
         [](const fs::path& d) {
             make_complete(d);
             replace_with_fifo(d / kModelFiles[1]);
         },
         false},
        {"vocab is a FIFO",
         [](const fs::path& d) {
             make_complete(d);
             replace_with_fifo(d / kModelFiles[2]);
         },
         false},
        {"link to a FIFO",
         [](const fs::path& d) {
             make_complete(d);
             replace_with_fifo(d / "pipe");
             fs::remove(d / "vocab.txt");
             // Checking the link itself would not reveal the pipe; the type has to be taken from
             // the target, as with links to regular files.
             fs::create_symlink(d / "pipe", d / "vocab.txt");
         },
         false},
    };
    for (const Case& c : cases) {
        TempDir t;
        c.make(t.path());
        EXPECT_EQ(ParakeetStt::dir_has_complete_model(t.path()), c.complete) << c.name;
    }
}

TEST(ParakeetModelDir, BundledCandidatesInOrder) {
    Front f;
    // Two of the candidates are built from the current working directory, so it is read here to
    // form the expected paths.
    const fs::path cwd = fs::current_path();
    auto without_resources = f.stt->bundled_candidates();
    ASSERT_EQ(without_resources.size(), 3u);
    EXPECT_EQ(without_resources[0], f.root.path() / "source-tree" / std::string(kModelDirName));
    EXPECT_EQ(without_resources[1], cwd / "apps" / "desktop" / "resources" / std::string(kModelDirName));
    EXPECT_EQ(without_resources[2], cwd / "resources" / std::string(kModelDirName));

    testing::internal::CaptureStderr();
    f.stt->set_bundled_model_dir("/app/Resources");
    // The second call replaces the first. The list below has six entries, three for /app2 and
    // three from before, and none for /app.
    f.stt->set_bundled_model_dir("/app2/Resources");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              "[local-stt] bundled model dir candidate: /app/Resources\n"
              "[local-stt] bundled model dir candidate: /app2/Resources\n");
    auto with_resources = f.stt->bundled_candidates();
    ASSERT_EQ(with_resources.size(), 6u);
    // The resource folder yields three forms, in this order: the folder itself, the model folder
    // in it, and the model folder below its "resources". They go ahead of the development
    // locations.
    EXPECT_EQ(with_resources[0], fs::path("/app2/Resources"));
    EXPECT_EQ(with_resources[1], fs::path("/app2/Resources") / std::string(kModelDirName));
    EXPECT_EQ(with_resources[2], fs::path("/app2/Resources/resources") / std::string(kModelDirName));
    EXPECT_EQ(with_resources[3], without_resources[0]);
}

TEST(ParakeetModelDir, EnsureModelDirTakesTheFirstCompleteDirectory) {
    struct Case {
        const char* name;
        // Kept apart from `env_complete` so that a variable can point to a folder without a
        // complete model, which must be passed over rather than end the search.
        bool env_set;
        const char* env_padding;  // around the variable's value
        // Which places hold a complete model.
        bool env_complete, resource_itself, resource_sub, resource_nested, source_tree, cwd_resources, cache;
        // A key into the `where` map built for each case.
        const char* expected;  // "env", "resource", "resource-sub", "resource-nested", "source", "cwd", "cache"
        const char* log_start;
    };
    const Case cases[] = {
        {"variable wins", true, "", true, true, true, true, true, true, true, "env",
         "[local-stt] using VOXTERA_PARAKEET_MODEL_DIR\n"},
        {"variable trimmed", true, "  ", true, false, false, false, false, false, false, "env",
         "[local-stt] using VOXTERA_PARAKEET_MODEL_DIR\n"},
        {"incomplete variable passed over", true, "", false, false, true, false, false, false, true, "resource-sub",
         "[local-stt] using bundled model at "},
        {"resource folder itself before subfolders", false, "", false, true, true, true, false, false, false,
         "resource", "[local-stt] using bundled model at "},
        {"resource subfolder", false, "", false, false, true, true, true, true, true, "resource-sub",
         "[local-stt] using bundled model at "},
        {"resource nested folder", false, "", false, false, false, true, true, true, true, "resource-nested",
         "[local-stt] using bundled model at "},
        {"source tree", false, "", false, false, false, false, true, true, true, "source",
         "[local-stt] using bundled model at "},
        {"working directory resources", false, "", false, false, false, false, false, true, true, "cwd",
         "[local-stt] using bundled model at "},
        {"cache", false, "", false, false, false, false, false, false, true, "cache", "[local-stt] using cache at "},
    };
    // Each case gets its own places, so files from one case cannot satisfy the next. Several cases
    // also fill places of lower rank: "resource subfolder" has the nested folder, source tree,
    // working directory and cache complete too, and still expects "resource-sub".
    for (const Case& c : cases) {
        TempDir places;
        const fs::path env_dir = places.path() / "env-model";
        const fs::path resource = places.path() / "Resources";
        const fs::path work = places.path() / "work";
        // Exists in each case, but stays empty unless `env_complete` is set. The variable then
        // names a real folder that is not a model.
        fs::create_directories(env_dir);
        fs::create_directories(work);
        std::optional<std::string> env;
        // With a padding of two spaces the variable becomes "  <path>  ", while the expected
        // result is the bare path.
        if (c.env_set) env = std::string(c.env_padding) + env_dir.string() + c.env_padding;
        Front f(env);
        // Logs a line of its own, so it has to come before the capture starts; otherwise `log`
        // would not begin with `log_start`.
        f.stt->set_bundled_model_dir(resource);
        // Declared after `places`, so it is destroyed first and the process has left `work` by the
        // time `places` goes away.
        ScopedCwd cwd(work);
        const std::map<std::string, fs::path> where = {
            {"env", env_dir},
            {"resource", resource},
            {"resource-sub", resource / std::string(kModelDirName)},
            {"resource-nested", resource / "resources" / std::string(kModelDirName)},
            {"source", f.root.path() / "source-tree" / std::string(kModelDirName)},
            {"cwd", work / "resources" / std::string(kModelDirName)},
            {"cache", f.cache()},
        };
        if (c.env_complete) make_complete(where.at("env"));
        if (c.resource_itself) make_complete(where.at("resource"));
        if (c.resource_sub) make_complete(where.at("resource-sub"));
        if (c.resource_nested) make_complete(where.at("resource-nested"));
        if (c.source_tree) make_complete(where.at("source"));
        if (c.cwd_resources) make_complete(where.at("cwd"));
        if (c.cache) make_complete(where.at("cache"));

        // Runs outside the capture, and before the directory is resolved, so readiness does not
        // depend on an earlier `ensure_model_dir` call.
        EXPECT_TRUE(f.stt->is_ready()) << c.name;
        testing::internal::CaptureStderr();
        auto dir = f.stt->ensure_model_dir();
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(dir) << c.name << ": " << dir.error();
        EXPECT_EQ(dir.value(), where.at(c.expected)) << c.name;
        EXPECT_TRUE(log.starts_with(c.log_start)) << c.name << ": " << log;
        // The line for the variable carries no path, so its start is enough. For the other places
        // the complete output must be the prefix, the chosen path and a newline, which also rules
        // out extra lines.
        if (std::string(c.expected) != "env") {
            EXPECT_EQ(log, std::string(c.log_start) + where.at(c.expected).string() + "\n") << c.name;
        }
        EXPECT_TRUE(f.stt->ensure_model_downloaded()) << c.name;
    }
}

TEST(ParakeetModelDir, IsReadyCreatesNothing) {
    Front f;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.stt->is_ready());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(f.xdg.data_home())) << "no folder may appear";

    // A complete cache makes it ready; an incomplete variable directory does not hide it.
    make_complete(f.cache());
    // The same instance said false a moment ago, so a negative answer must not be remembered: a
    // model that appears later has to be noticed.
    EXPECT_TRUE(f.stt->is_ready());
}

TEST(ParakeetModelDir, IsReadyWithIncompleteVariableDirectory) {
    TempDir env_dir;
    // Fails twice over: 10 bytes is under the size limit, and the other model files are absent.
    // `make_complete` later overwrites it with 2048 bytes.
    write_sized(env_dir.path() / "vocab.txt", 10);
    Front f(env_dir.path().string());
    EXPECT_FALSE(f.stt->is_ready());
    make_complete(env_dir.path());
    EXPECT_TRUE(f.stt->is_ready());
}

TEST(ParakeetModelDir, CacheFolderThatCannotBeCreated) {
    // Creating a folder below a regular file fails for root too, unlike one blocked by
    // permissions, so the test gives the same result for any user.
    Front f;
    // The data folder is a file, so the cache cannot be made below it.
    write_sized(f.xdg.data_home(), 10);
    auto dir = f.stt->ensure_model_dir();
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().starts_with("criar pasta do modelo: ")) << dir.error();
    // Both entry points must report the same text, so the cause reaches the caller unchanged.
    EXPECT_EQ(error_of(f.stt->ensure_model_downloaded()), std::optional<std::string>(dir.error()));
}

TEST(ParakeetModelDir, WarmUpLogsTheIdleLine) {
    Front f;
    testing::internal::CaptureStderr();
    // No model is placed in the temporary folders, and the exact match allows a single log line,
    // so warming up must neither need a model nor report its absence.
    f.stt->warm_up();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[local-stt] idle: model unloaded until hold-to-talk (unload after 300s)\n");
}

// --- Temporary WAV files ---

TEST(ParakeetTempWav, PrivateFolderIsCreatedAndTightened) {
    TempDir t;
    // The base folder "tmp" does not exist yet, so the call has to create it along with the
    // private folder inside.
    auto folder = voxtera::stt::parakeet::private_temp_folder(t.path() / "tmp");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder.value(), t.path() / "tmp" / "voxtera-local-stt");
    struct stat st {};
    ASSERT_EQ(::stat(folder.value().c_str(), &st), 0);
    // The mask covers the setuid, setgid and sticky bits as well, so the mode must be exactly
    // 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    ::chmod(folder.value().c_str(), 0777);
    ASSERT_TRUE(voxtera::stt::parakeet::private_temp_folder(t.path() / "tmp"));
    ASSERT_EQ(::stat(folder.value().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "an existing folder of ours is made private again";
}

TEST(ParakeetTempWav, UnsafeFoldersAreRefused) {
    {
        TempDir t;
        fs::create_directories(t.path() / "elsewhere");
        // The target is an ordinary folder of the same user, so the refusal can rest only on the
        // link. Following it before checking would lose that difference.
        fs::create_directory_symlink(t.path() / "elsewhere", t.path() / "voxtera-local-stt");
        auto folder = voxtera::stt::parakeet::private_temp_folder(t.path());
        ASSERT_FALSE(folder);
        EXPECT_NE(folder.error().find("symbolic link"), std::string::npos) << folder.error();
    }
    {
        TempDir t;
        write_sized(t.path() / "voxtera-local-stt", 3);
        auto folder = voxtera::stt::parakeet::private_temp_folder(t.path());
        ASSERT_FALSE(folder);
        EXPECT_NE(folder.error().find("not a folder"), std::string::npos) << folder.error();
    }
    // Giving a folder to another user takes root, so for other users this part is left out while
    // the two above still run.
    if (::geteuid() == 0) {
        TempDir t;
        fs::create_directories(t.path() / "voxtera-local-stt");
        ASSERT_EQ(::chown((t.path() / "voxtera-local-stt").c_str(), 65534, 65534), 0);
        auto folder = voxtera::stt::parakeet::private_temp_folder(t.path());
        ASSERT_FALSE(folder);
        EXPECT_NE(folder.error().find("another user"), std::string::npos) << folder.error();
    }
}

TEST(ParakeetTempWav, FilesAreNewPrivateAndUnique) {
    TempDir t;
    auto folder = voxtera::stt::parakeet::private_temp_folder(t.path());
    ASSERT_TRUE(folder);
    const std::string bytes = "RIFF....WAVE";
    // The span only borrows the memory of `bytes`, which must therefore outlive the loop.
    const std::span<const unsigned char> span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::set<fs::path> names;
    // The files are not deleted between rounds, so each new name has to differ from those already
    // in the folder.
    for (int i = 0; i < 20; ++i) {
        auto file = voxtera::stt::parakeet::write_temp_wav(folder.value(), span);
        ASSERT_TRUE(file) << file.error();
        EXPECT_TRUE(names.insert(file.value()).second) << "names never repeat";
        EXPECT_TRUE(file.value().filename().string().starts_with("dictation-"));
        EXPECT_EQ(file.value().extension(), ".wav");
        struct stat st {};
        // `lstat` looks at the entry itself; `stat` would follow a link and report its target as a
        // regular file.
        ASSERT_EQ(::lstat(file.value().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Only the group and other bits are tested: 0600 passes, 0640 fails.
        EXPECT_EQ(st.st_mode & 0077, 0u);
        // All 12 bytes arrive, although they are no playable recording: the writer stores what it
        // is given and does not check the WAV format.
        EXPECT_EQ(static_cast<std::size_t>(st.st_size), bytes.size());
    }
}
