#pragma once
// A text field of a real toolkit (core/tests/support/toolkit_text_field.py) as a child process:
// GTK 3 (an entry or a text view), GTK 4 or Qt 5, natively on a Wayland compositor or on an X
// display. Its lines are collected as they come; it ends when this object goes (its input closes).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace voxtera::testutil {

// Whether the toolkits' Python bindings are there (python3-gi with GTK 3 and 4, PyQt5).
inline bool have_toolkit_fields() {
    auto gtk = [](const char* version) {
        return std::system((std::string("/usr/bin/python3 -c 'import gi; gi.require_version(\"Gtk\", \"") + version +
                            "\"); from gi.repository import Gtk' >/dev/null 2>&1")
                               .c_str()) == 0;
    };
    return gtk("3.0") && gtk("4.0") && std::system("/usr/bin/python3 -c 'import PyQt5.QtWidgets' >/dev/null 2>&1") == 0;
}

class ToolkitField {
public:
    // `kind`: gtk3-entry, gtk3-textview, gtk4-entry or qt5-lineedit; `env` is set over this
    // process's environment (an empty value removes the variable).
    ToolkitField(const std::string& kind, const std::map<std::string, std::string>& env) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::map<std::string, std::string> all;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            const auto eq = kv.find('=');
            if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : env) {
            if (v.empty()) {
                all.erase(k);
            } else {
                all[k] = v;
            }
        }
        std::vector<std::string> env_s;
        for (const auto& [k, v] : all) env_s.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_s{
            "/usr/bin/python3", std::string(VOXTERA_SOURCE_DIR) + "/core/tests/support/toolkit_text_field.py", kind};
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
                std::lock_guard lock(mutex_);
                output_.append(buf, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
            ::close(fd);
        });
    }
    ~ToolkitField() {
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) {
            bool ended = false;
            for (int i = 0; i < 100 && !ended; ++i) {
                ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!ended) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        if (reader_.joinable()) reader_.join();
    }
    ToolkitField(const ToolkitField&) = delete;
    ToolkitField& operator=(const ToolkitField&) = delete;

    bool started() const { return pid_ > 0; }
    // Waits, at most `limit`, for a whole line equal to `line`.
    bool wait_for_line(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return has_line(line); });
    }
    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }

private:
    bool has_line(const std::string& line) const {
        for (auto at = output_.find(line + "\n"); at != std::string::npos; at = output_.find(line + "\n", at + 1)) {
            if (at == 0 || output_[at - 1] == '\n') return true;
        }
        return false;
    }
    pid_t pid_ = -1;
    int input_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    std::thread reader_;
};

}  // namespace voxtera::testutil
