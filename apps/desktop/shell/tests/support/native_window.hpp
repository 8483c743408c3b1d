#pragma once
// The native Wayland application of the end-to-end tests (tools/wl_paste_target.cpp) on a test
// compositor: started with the compositor's display, given commands on its input, its lines
// collected; ended when this object goes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace voxtera::desktop::shelltest {

// The application on the compositor at `wayland_display` (a WAYLAND_DISPLAY value); another
// native application of the same manner (commands in, lines out) with `command` and `env`.
class NativeApp {
public:
    explicit NativeApp(const std::string& wayland_display, std::vector<std::string> command = {VOXTERA_WL_PASTE_TARGET},
                       std::map<std::string, std::string> env = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        env["WAYLAND_DISPLAY"] = wayland_display;
        std::vector<std::string> env_s;
        for (char** e = environ; *e; ++e) {
            const std::string kv(*e);
            if (env.count(kv.substr(0, kv.find('='))) == 0) env_s.push_back(kv);
        }
        for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (auto& a : command) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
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
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
    bool wait_for_line(const std::string& line, std::size_t skip = 0,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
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

}  // namespace voxtera::desktop::shelltest
