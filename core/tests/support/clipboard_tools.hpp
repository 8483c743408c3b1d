#pragma once
// Other applications on the clipboard, for the paste tests against a real X server: xclip copies
// and reads as any application would; a GTK application (python3-gi) owns large pictures and
// receives pastes in a real text field.

#include "voxtera/paste/x11.hpp"

#include "test_env.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace voxtera::testutil {

// Skips (or, in CI, fails) a test that needs Xvfb and xclip.
#define VOXTERA_REQUIRE_X_CLIPBOARD()                                                        \
    do {                                                                                     \
        if (std::getenv("DISPLAY") == nullptr || !::voxtera::testutil::have_tool("xclip")) { \
            if (::voxtera::testutil::services_required()) FAIL() << "no Xvfb or no xclip";   \
            GTEST_SKIP() << "Xvfb or xclip is missing (scripts/packages/x11.txt)";           \
        }                                                                                    \
    } while (0)

inline std::string display_prefix(const std::string& display) {
    return display.empty() ? std::string() : "DISPLAY=" + display + " ";
}

// What another application reading the clipboard gets for `target`.
inline std::string xclip_get(const std::string& target, const std::string& display = "") {
    return run_command(display_prefix(display) + "timeout 20 xclip -selection clipboard -o -t '" + target +
                       "' 2>/dev/null");
}

// Another application copies `bytes` as `target` (xclip keeps serving in the background until
// the clipboard is taken from it).
inline void xclip_set(const std::string& bytes, const std::string& target = "UTF8_STRING",
                      const std::string& display = "") {
    FILE* p = ::popen((display_prefix(display) + "xclip -selection clipboard -t '" + target + "' -i").c_str(), "w");
    ASSERT_NE(p, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), p);
    ASSERT_EQ(::pclose(p), 0);
    // xclip takes the clipboard in its background process: wait until it serves the data.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (xclip_get(target, display) != bytes) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "xclip did not take the clipboard";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Ends with the clipboard owned by a service that is then closed, so no xclip is left serving.
inline void release_clipboard(const std::string& display = "") {
    if (auto s = paste::x11::ClipboardService::start(display)) (void)s.value()->write(paste::targets_for_text("done"));
}

// Whether the GTK helper application can run (python3-gi with GTK 3, numpy).
inline bool have_gtk_python() {
    return std::system(
               "/usr/bin/python3 -c 'import gi, numpy; gi.require_version(\"Gtk\", \"3.0\"); "
               "from gi.repository import Gtk' >/dev/null 2>&1") == 0;
}

// core/tests/support/gtk_clipboard_app.py on a display: started with its arguments, ended when
// this object goes (its input closes). Reads the lines it prints.
class GtkApp {
public:
    GtkApp(const std::vector<std::string>& args, const std::string& display = "") {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv_s = {
            "/usr/bin/python3", std::string(VOXTERA_SOURCE_DIR) + "/core/tests/support/gtk_clipboard_app.py"};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s;
        for (char** e = environ; *e; ++e) {
            if (!display.empty() && std::string(*e).rfind("DISPLAY=", 0) == 0) continue;
            env_s.emplace_back(*e);
        }
        if (!display.empty()) env_s.push_back("DISPLAY=" + display);
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (rc != 0) pid_ = 0;
    }
    ~GtkApp() {
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) {
            for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (i == 99) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, nullptr, 0);
                }
            }
        }
        if (output_ >= 0) ::close(output_);
    }
    GtkApp(const GtkApp&) = delete;
    GtkApp& operator=(const GtkApp&) = delete;

    // The next line it prints, or nothing after `limit` (or when it has ended).
    std::optional<std::string> next_line(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (output_ < 0 || left.count() <= 0) return std::nullopt;
            pollfd pfd{output_, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const auto n = ::read(output_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Waits for the line "ready" (a picture takes a few seconds to make).
    bool ready(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        while (auto line = next_line(limit)) {
            if (*line == "ready") return true;
        }
        return false;
    }

private:
    pid_t pid_ = 0;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
};

}  // namespace voxtera::testutil
