// The keyboard readers after the keyboard mapping changed under them (another layout chosen, or
// Xwayland taking the keymap of another keyboard): a key is looked for where it is now. On an X
// server of this test's own, since the test moves keys around.
#include <framework/gtk_platform.hpp>

#include "support/gtk_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace fw = voxtera::framework;
using namespace std::chrono_literals;

namespace {

// Xvfb on a free display; DISPLAY points at it for the whole program.
class OwnXServer : public ::testing::Environment {
public:
    void SetUp() override {
        if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) return;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (rc == 0 && ::poll(&p, 1, 60000) > 0) {
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (rc != 0) pid_ = 0;
        if (number.empty()) {
            ::unsetenv("DISPLAY");
        } else {
            ::setenv("DISPLAY", (":" + number).c_str(), 1);
        }
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = 0;
};

[[maybe_unused]] auto* const g_server = ::testing::AddGlobalTestEnvironment(new OwnXServer);

void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

bool have_tools() {
    return std::system("command -v xdotool >/dev/null 2>&1 && command -v xmodmap >/dev/null 2>&1") == 0;
}

// The letter K moves from its usual key code to a spare one (and back).
void move_k_away() { run("xmodmap -e 'keycode 200 = k K' -e 'keycode 45 ='"); }
void put_k_back() { run("xmodmap -e 'keycode 45 = k K' -e 'keycode 200 ='"); }

}  // namespace

TEST(KeyboardMappingChanges, TheReadersFindTheKeyWhereItIsNow) {
    VOXTERA_REQUIRE_DISPLAY();
    if (!have_tools()) GTEST_SKIP() << "xdotool or xmodmap is not installed";
    struct Case {
        std::string name;
        // Opened before the change; whether the reader sees K go down (and up) after it.
        std::function<bool()> sees_k_pressed;
    };
    const Case cases[] = {
        {"sampling key state",
         [] {
             auto state = fw::X11KeyStateSource().open();
             if (!state || state.value()->is_down("KeyK")) return false;  // it has read the mapping once
             move_k_away();
             run("xdotool keydown k");
             const bool down = state.value()->is_down("KeyK");
             run("xdotool keyup k");
             return down && !state.value()->is_down("KeyK");
         }},
        {"key event reader",
         [] {
             auto reader = fw::X11KeyEventSource().open();
             if (!reader || reader.value()->is_down("KeyK")) return false;  // it has read the mapping once
             move_k_away();
             run("xdotool keydown k");
             bool down = false;
             for (int i = 0; i < 20 && !down; ++i) {
                 reader.value()->wait_change(250ms);
                 down = reader.value()->is_down("KeyK");
             }
             run("xdotool keyup k");
             while (reader.value()->wait_change(250ms) && reader.value()->is_down("KeyK")) {}
             return down && !reader.value()->is_down("KeyK");
         }},
        {"global shortcut",
         [] {
             fw::X11Shortcuts shortcuts;
             std::vector<fw::KeyEdge> edges;
             shortcuts.set_handler([&](const std::string&, fw::KeyEdge e) { edges.push_back(e); });
             if (!shortcuts.register_shortcut("control+KeyK")) return false;
             move_k_away();
             // The change is on the shortcut's connection already: the loop takes it in.
             while (g_main_context_iteration(nullptr, FALSE)) {}
             run("xdotool key ctrl+k");
             fw::testing::run_until([&] { return edges.size() >= 2; }, 5s);
             return edges == std::vector<fw::KeyEdge>{fw::KeyEdge::Pressed, fw::KeyEdge::Released};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.sees_k_pressed());
        put_k_back();
    }
}
