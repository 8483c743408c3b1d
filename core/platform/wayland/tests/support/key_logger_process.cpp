/*
 * Runs a helper program as a child process and turns what it prints into a list of lines that
 * tests can wait on. The constructor connects two pipes, spawns the child and starts a reader
 * thread, which appends complete lines under the mutex and wakes the waiters. The waiting methods
 * all go through wait_until, and the destructor stops the child before it joins the reader.
 */
#include "key_logger_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace voxtera::testutil {

KeyLoggerProcess::KeyLoggerProcess(const std::string& wayland_display) {
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of the child; the copies that adddup2 makes on 0
    // and 1 stay open there.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0) env.emplace_back(*e);
    }
    env.push_back("WAYLAND_DISPLAY=" + wayland_display);
    std::vector<char*> envp;
    // Pointers are taken only once env is complete, since a later push_back could move the
    // strings.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = VOXTERA_KEY_LOGGER;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
        // Zero makes started() false and keeps the destructor from signalling or reaping a process
        // that was never made.
        pid_ = 0;
        return;
    }
    reader_ = std::thread([this] { read_loop(); });
}

KeyLoggerProcess::~KeyLoggerProcess() {
    // End of its standard input ends the logger.
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
        // It may be stuck on a compositor that is paused: do not wait for it.
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // The parent closed its own copy of the write end after the spawn, so the child's exit gives
    // read() an end of file and the join returns.
    if (reader_.joinable()) reader_.join();
    if (stdout_ >= 0) ::close(stdout_);
}

// A read can end in the middle of a line: "key 29 pre" stays in partial until the rest and its
// newline arrive. Text without a final newline is not recorded.
void KeyLoggerProcess::read_loop() {
    std::string partial;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(stdout_, buf, sizeof buf);
        if (n <= 0) break;
        partial.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            std::lock_guard lock(mutex_);
            lines_.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
            cv_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
}

bool KeyLoggerProcess::wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                                  std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The child's end also stops the wait, and done then decides on the lines collected so far. It
    // runs with mutex_ held, so it must not call lines() or count(), which lock it again.
    return cv_.wait_for(lock, limit, [&] { return done(lines_) || ended_; }) && done(lines_);
}

// Returns -1 when the line did not come; a from past the end simply waits for more lines.
std::ptrdiff_t KeyLoggerProcess::wait_line(const std::string& line, std::size_t from, std::chrono::milliseconds limit) {
    std::ptrdiff_t at = -1;
    wait_until(
        [&](const std::vector<std::string>& lines) {
            for (std::size_t i = from; i < lines.size(); ++i) {
                if (lines[i] == line) {
                    at = static_cast<std::ptrdiff_t>(i);
                    return true;
                }
            }
            return false;
        },
        limit);
    return at;
}

bool KeyLoggerProcess::wait_focused(std::chrono::milliseconds limit) {
    return wait_until(
        [](const std::vector<std::string>& lines) {
            const bool ready = std::find(lines.begin(), lines.end(), "ready") != lines.end();
            // Searching backwards finds the latest change: "focus" followed by "unfocus" counts as
            // not focused.
            auto focus = std::find_if(lines.rbegin(), lines.rend(),
                                      [](const std::string& l) { return l == "focus" || l == "unfocus"; });
            return ready && focus != lines.rend() && *focus == "focus";
        },
        limit);
}

std::vector<std::string> KeyLoggerProcess::lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::size_t KeyLoggerProcess::count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

std::vector<std::string> key_lines(const std::vector<std::string>& lines, std::size_t from) {
    std::vector<std::string> keys;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].rfind("key ", 0) == 0) keys.push_back(lines[i]);
    }
    return keys;
}

}  // namespace voxtera::testutil
