// A dictation into a native Wayland window through the real executable, on the test services'
// headless sway: the application's windows on sway's Xwayland, the test sound server's pipe
// source as the microphone, the speech engine's synthetic tone model, and the hotkey as a
// compositor binding runs it (`voxtera_desktop --hotkey press|release` from separate launches).
// The window that receives the dictation is a native application of our own that pastes as
// applications do and owns the clipboard before the dictation.
#include "app_process.hpp"

#include <voxtera/config.hpp>
#include <voxtera/history.hpp>
#include <voxtera/stt/parakeet.hpp>

#include "pipe_microphone.hpp"
#include "temp_dir.hpp"
#include "test_env.hpp"
#include "tone_wav.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using voxtera::testutil::eventually;

using namespace voxtera;
using namespace voxtera::desktop::shelltest;
using namespace std::chrono_literals;

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

#define REQUIRE(condition, what)                                                    \
    do {                                                                            \
        if (!(condition)) {                                                         \
            if (testutil::services_required()) FAIL() << "needs " << what;          \
            GTEST_SKIP() << "needs " << what << " (scripts/with-test-services.sh)"; \
        }                                                                           \
    } while (0)

// The native application (tools/wl_paste_target.cpp) on sway: started with the compositor's
// display, given commands on its input, its lines collected; ended when this object goes.
class NativeApp {
public:
    explicit NativeApp(const std::string& wayland_display) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> env_s;
        for (char** e = environ; *e; ++e) {
            if (std::string(*e).rfind("WAYLAND_DISPLAY=", 0) != 0) env_s.emplace_back(*e);
        }
        env_s.push_back("WAYLAND_DISPLAY=" + wayland_display);
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = VOXTERA_WL_PASTE_TARGET;
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            char buf[1024];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
                std::lock_guard lock(mutex_);
                output_.append(buf, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
            ::close(fd);
        });
    }
    ~NativeApp() {
        if (input_ >= 0) ::close(input_);  // it ends when its input does
        if (pid_ > 0) {
            bool ended = false;
            for (int i = 0; i < 100 && !ended; ++i) {
                ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
                if (!ended) std::this_thread::sleep_for(50ms);
            }
            if (!ended) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        if (reader_.joinable()) reader_.join();
    }
    void command(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Waits for a whole line equal to `line`, after the first `skip` such lines.
    bool wait_for_line(const std::string& line, std::size_t skip = 0, std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count(line) > skip; });
    }
    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }

private:
    std::size_t count(const std::string& line) const {
        std::size_t n = 0;
        for (auto at = output_.find(line + "\n"); at != std::string::npos; at = output_.find(line + "\n", at + 1)) {
            if (at == 0 || output_[at - 1] == '\n') ++n;
        }
        return n;
    }
    pid_t pid_ = -1;
    int input_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    std::thread reader_;
};

struct User {
    explicit User(const config::Config& c) {
        folders.root = dir.path();
        folders.create();
        std::filesystem::create_directories(folders.app_files());
        auto text = config::serialize_config(c);
        EXPECT_TRUE(text) << text.error();
        std::ofstream(folders.app_files() / "config.toml") << text.value();
    }
    std::vector<std::string> history_texts() const {
        std::vector<std::string> texts;
        std::ifstream in(folders.app_files() / "history.jsonl");
        for (std::string line; std::getline(in, line);) {
            history::HistoryEntry e;
            if (history::parse_entry(line, e)) texts.push_back(e.text);
        }
        return texts;
    }
    testutil::TempDir dir;
    UserFolders folders;
};

// A launch of the executable as the compositor's binding runs it; its exit status.
int forward(const User& user, const std::string& word) {
    AppProcess p(desktop_executable(), user.folders, {}, std::nullopt, {"--hotkey", word});
    const std::string out = p.output_at_end();
    EXPECT_EQ(out, "") << word;
    return p.wait_exit(0ms).value_or(-1);
}

}  // namespace

TEST(WaylandDictation, TheCompositorsBindingDictatesIntoANativeWindowAndTheClipboardComesBack) {
    const std::string wayland = env_or_empty("VOXTERA_TEST_WAYLAND_DISPLAY");
    const std::string xwayland = env_or_empty("VOXTERA_TEST_WAYLAND_X_DISPLAY");
    REQUIRE(!wayland.empty() && !xwayland.empty() && !env_or_empty("PULSE_SERVER").empty() &&
                !env_or_empty("DBUS_SESSION_BUS_ADDRESS").empty(),
            "the test services' sway with Xwayland, PulseAudio and D-Bus");
    testutil::TempDir mic_dir;
    testutil::PipeMicrophone mic(mic_dir.path(), 16000);
    ASSERT_TRUE(mic.ok()) << mic.error();
    config::Config c = config::default_config();
    c.mic_device = mic.name();
    c.macos_onboarding_completed = true;
    // The indicator shows while the user dictates (as it does by default) without taking the
    // keyboard focus from their window.
    ASSERT_TRUE(c.show_dictation_indicator);
    User user(c);

    AppProcess app(desktop_executable(), user.folders,
                   {{"WAYLAND_DISPLAY", wayland},
                    {"XDG_SESSION_TYPE", "wayland"},
                    {"DISPLAY", xwayland},
                    {stt::parakeet::kModelDirEnv, testutil::synthetic_model_dir("tone").string()}});
    ASSERT_TRUE(app.wait_for_line("[voxtera] Desktop session wayland:", 60s)) << app.output();
    const std::string routes = app.output();
    ASSERT_NE(routes.find("paste via virtual-keyboard"), std::string::npos) << routes;
    ASSERT_NE(routes.find("hotkey via compositor-binding"), std::string::npos) << routes;
    // The settings window shows up on Xwayland and takes the focus; past its reveal, which shows
    // it once more, the user's native window takes the focus from it.
    const std::string swaysock = env_or_empty("VOXTERA_TEST_SWAYSOCK");
    std::string tree;
    ASSERT_TRUE(eventually(60s, [&] {
        tree = testutil::run_command("swaymsg -s '" + swaysock + "' -t get_tree 2>&1");
        return tree.find("\"instance\": \"com.quorvandel.voxtera\"") != std::string::npos;
    })) << tree;
    std::this_thread::sleep_for(3s);

    // The user's native application has the focus and owns the clipboard.
    NativeApp native(wayland);
    ASSERT_TRUE(native.wait_for_line("focus")) << native.output();
    native.command("own conteúdo anterior");
    ASSERT_TRUE(native.wait_for_line("owned")) << native.output();

    EXPECT_EQ(forward(user, "press"), 0);
    ASSERT_TRUE(app.wait_for_line("Capture started")) << app.output();
    // The indicator shows on Xwayland, left out of the window manager's hands.
    std::string indicator;
    EXPECT_TRUE(eventually(20s, [&] {
        indicator = testutil::run_command("xwininfo -display '" + xwayland + "' -name 'Voxtera Indicator' 2>&1");
        return indicator.find("Map State: IsViewable") != std::string::npos;
    })) << indicator;
    EXPECT_NE(indicator.find("Override Redirect State: yes"), std::string::npos) << indicator;
    ASSERT_TRUE(mic.play_within(testutil::four_tone_samples(), 20s)) << app.output();
    std::this_thread::sleep_for(800ms);    // the stream delivers what the source read
    EXPECT_EQ(forward(user, "press"), 0);  // the key repeated
    EXPECT_EQ(forward(user, "release"), 0);

    EXPECT_TRUE(native.wait_for_line("pasted Olá mundo capítulo 3")) << native.output() << app.output();
    // The user's window kept the keyboard focus while the indicator showed above it, up to the
    // paste (which begins by taking the clipboard from it).
    const std::string seen = native.output();
    EXPECT_EQ(seen.substr(0, seen.find("cancelled\n")).find("unfocus\n"), std::string::npos) << seen;
    EXPECT_TRUE(
        eventually(10s, [&] { return user.history_texts() == std::vector<std::string>{"Olá mundo capítulo 3"}; }));

    // The user's clipboard is put back: their next Ctrl+V pastes what they had copied.
    EXPECT_TRUE(eventually(20s,
                           [&] {
                               native.command("paste");
                               return native.wait_for_line("pasted conteúdo anterior", 0, 2s);
                           }))
        << native.output() << app.output();
    const std::string log = app.output();
    std::size_t recordings = 0;
    for (auto at = log.find("Capture started"); at != std::string::npos; at = log.find("Capture started", at + 1)) {
        ++recordings;
    }
    EXPECT_EQ(recordings, 1u) << "the repeated press started nothing: " << app.output();

    app.send_signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0) << app.output();
    if (HasFailure())
        ADD_FAILURE() << "the application said:\n" << app.output() << "the window said:\n" << native.output();
}
