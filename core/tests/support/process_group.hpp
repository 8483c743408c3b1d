#pragma once
// A program a test starts in a process group of its own, its output in a file, ended with its
// whole group (a compositor and the programs it started) when the test ends, also on failure.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace voxtera::testutil {

class ProcessGroup {
public:
    // Starts `argv` (looked up on PATH) with this process's environment plus `extra_env`,
    // standard output and error into `output`.
    ProcessGroup(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
                 const std::filesystem::path& output) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            const auto eq = kv.find('=');
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : extra_env) env[k] = v;
        std::vector<std::string> env_lines;
        for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& line : env_lines) envp.push_back(line.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (auto& a : args) argp.push_back(a.data());
        argp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (::posix_spawnp(&pid_, argp[0], &actions, &attr, argp.data(), envp.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ProcessGroup() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        bool ended = false;
        for (int i = 0; i < 100 && !ended; ++i) {
            ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Whatever of the group is left.
        ::kill(-pid_, SIGKILL);
        if (!ended) ::waitpid(pid_, nullptr, 0);
    }
    ProcessGroup(const ProcessGroup&) = delete;
    ProcessGroup& operator=(const ProcessGroup&) = delete;

    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace voxtera::testutil
