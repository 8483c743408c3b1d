// Separate launches of a program that takes the single-instance lock.
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace fw = voxtera::framework;
using namespace std::chrono_literals;

namespace {
// Runs a command to its end and returns its standard output followed by "rc=" and the exit status.
// If the pipe cannot be opened the result is empty, which matches no expected text here.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Waits for the process to end, so the call blocks for as long as the program runs.
    int rc = pclose(p);
    return out + "rc=" + std::to_string(WEXITSTATUS(rc));
}
}  // namespace

TEST(SingleInstanceLaunch, ASecondLaunchSignalsTheFirstAndEnds) {
    fw::testing::TempDir dir;
    // Set before the thread starts: both launches inherit it, and nothing changes the environment
    // while they run. The temporary folder keeps the test apart from a real session's lock.
    fw::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    std::string probe = LAUNCH_PROBE;
    std::string first_out;
    // On a thread of its own, because run returns only when the first instance has ended, and that
    // one waits for the second launch.
    std::thread first([&] { first_out = run(probe + " com.test.si wait"); });
    // Wait until the first one holds the lock.
    for (int i = 0; i < 400 && !std::filesystem::exists(dir.path() / "com.test.si.sock"); ++i) {
        // At most 400 rounds of 5 ms, about two seconds; after that the second launch goes ahead
        // anyway and the comparisons tell.
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(run(probe + " com.test.si once"), "secondary\nrc=0");
    // The join must come before first_out is read, since the other thread writes it.
    first.join();
    EXPECT_EQ(first_out, "primary\nactivated\nrc=0");
}

TEST(SingleInstanceLaunch, ARestartIsNotTakenForASecondInstance) {
    fw::testing::TempDir dir;
    fw::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    // The process replaces itself while holding the lock; the new image must be primary.
    EXPECT_EQ(run(std::string(LAUNCH_PROBE) + " com.test.restart restart"), "primary\nprimary\nrc=0");
}

TEST(SingleInstanceLaunch, WithoutARuntimeFolderOnlyAPrivateFolderIsUsed) {
    namespace fs = std::filesystem;
    // GLib's fallback (the cache folder) lies where any local user may create folders, as in a
    // shared temporary folder.
    fw::testing::TempDir dir;
    // The folder name is the one the launched program picks under XDG_CACHE_HOME, so each case can
    // prepare it beforehand.
    const fs::path shared = dir.path() / "shared", folder = shared / "voxtera-runtime";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(shared);
    fs::create_directories(elsewhere);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(shared.c_str(), 01777);
    ::chmod(elsewhere.c_str(), 0700);
    const bool as_root = ::geteuid() == 0;
    const uid_t nobody = 65534;

    // What already lies at the folder's path when the program starts.
    enum class Before { Nothing, OtherUser, Symlink, WrongMode };
    struct Case {
        std::string what, runtime_variable;  // "-" leaves XDG_RUNTIME_DIR unset
        Before before;
        std::string output;
    } cases[] = {
        {"unset variable", "-", Before::Nothing, "primary\nrc=0"},
        {"empty variable", "", Before::Nothing, "primary\nrc=0"},
        {"folder of another user", "-", Before::OtherUser,
         "error: refusing the folder " + folder.string() + ": it belongs to user id 65534\nrc=1"},
        {"symbolic link", "-", Before::Symlink,
         "error: refusing the folder " + folder.string() + ": it is a symbolic link\nrc=1"},
        {"wrong mode", "-", Before::WrongMode,
         "error: refusing the folder " + folder.string() + ": its mode is 0755, not 0700\nrc=1"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Clears what the previous case left. For a symbolic link only the link goes, so its
        // target is still there for the checks. The error code overload keeps this from throwing.
        fs::remove_all(folder, ec);
        switch (c.before) {
            case Before::Nothing: break;
            case Before::OtherUser: {
                // Changing the user id needs root. The continue below belongs to the for loop, so
                // the launch and the checks of this case are skipped as well.
                if (!as_root) {
                    std::printf("skipped \"%s\": only root can act as another user\n", c.what.c_str());
                    continue;
                }
                // Another local user creates the folder first.
                pid_t pid = ::fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    // The group is changed first, because after setuid the process may no longer
                    // do it. The folder is made last and so belongs to 65534; the child then
                    // leaves through _exit without running the test program's exit handlers.
                    bool made = ::setgid(nobody) == 0 && ::setuid(nobody) == 0 && ::mkdir(folder.c_str(), 0700) == 0;
                    ::_exit(made ? 0 : 1);
                }
                int status = 0;
                // The folder has to exist before the program is launched, hence the wait for the
                // child.
                ASSERT_EQ(::waitpid(pid, &status, 0), pid);
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
                break;
            }
            case Before::Symlink: fs::create_directory_symlink(elsewhere, folder); break;
            case Before::WrongMode:
                // The mode given at creation depends on the umask, so chmod sets exactly 0755
                // afterwards.
                fs::create_directory(folder);
                ::chmod(folder.c_str(), 0755);
                break;
        }
        std::string env = c.runtime_variable == "-" ? "env -u XDG_RUNTIME_DIR" : "env XDG_RUNTIME_DIR=";
        EXPECT_EQ(run(env + " XDG_CACHE_HOME='" + shared.string() + "' " + LAUNCH_PROBE + " com.test.fallback once"),
                  c.output)
            << c.what;
        struct stat st {};
        // lstat looks at the path itself, so a link would be seen as a link and not as the folder
        // it points to.
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << c.what;
        if (c.before == Before::Nothing) {
            // Made private for this user, and used.
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
            // The mask keeps the setuid, setgid and sticky bits in the comparison, so the mode
            // must be 0700 and nothing more.
            EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
            EXPECT_EQ(st.st_uid, ::geteuid()) << c.what;
            EXPECT_TRUE(fs::exists(folder / "com.test.fallback.lock")) << c.what;
        } else {
            // Left as it was, with nothing put into it.
            EXPECT_TRUE(fs::is_empty(folder, ec)) << c.what;
            // The link's target is checked by its own path too: a refused link must not have led
            // to files being written there.
            EXPECT_TRUE(fs::is_empty(elsewhere, ec)) << c.what;
        }
    }
}
