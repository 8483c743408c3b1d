/*
 * Runs an executable as a child process with its own user folders and gathers what it prints. The
 * constructor forks with both output streams on one pipe; a reader thread appends the bytes to
 * output_ under mutex_ and wakes wait_for_line. The exit is polled separately by wait_exit, which
 * keeps the result in status_, outside that lock. The destructor kills a child that still runs,
 * then joins the reader.
 */
#include "app_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace voxtera::desktop::shelltest {

void UserFolders::create() const {
    std::filesystem::create_directories(config());
    std::filesystem::create_directories(data());
    std::filesystem::create_directories(runtime());
    ::chmod(runtime().c_str(), 0700);
}

AppProcess::AppProcess(const std::filesystem::path& executable, const UserFolders& user,
                       std::map<std::string, std::string> env, std::optional<std::filesystem::path> working_dir,
                       std::vector<std::string> args) {
    // Set after the caller's entries, so these folders win over the same names in `env`.
    env["XDG_CONFIG_HOME"] = user.config().string();
    env["XDG_DATA_HOME"] = user.data().string();
    env["XDG_RUNTIME_DIR"] = user.runtime().string();
    const std::string exe = executable.string();
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // Close-on-exec drops both original ends in the child; the dup2 copies stay open, so the
    // reader sees the end once the last copy closes.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        if (working_dir && ::chdir(working_dir->c_str()) != 0) ::_exit(126);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] { read_output(fd); });
}

AppProcess::~AppProcess() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
}

void AppProcess::read_output(int fd) {
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        output_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
}

bool AppProcess::wait_for_line(const std::string& needle, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Searches all output so far, so text printed before the call matches at once.
    return changed_.wait_for(lock, limit, [&] { return output_.find(needle) != std::string::npos; });
}

std::string AppProcess::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

std::string AppProcess::output_at_end() {
    if (wait_exit() && reader_.joinable()) reader_.join();
    return output();
}

void AppProcess::send_signal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // A child can be reaped only once, so later calls answer from status_.
    while (!status_) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Exit code 3 gives 3; SIGKILL (9) gives 137. A failed exec shows as 127, a failed
            // chdir as 126.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        // Checked after waitpid, so a zero limit, as running() passes, still polls once.
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

bool AppProcess::running() { return pid_ > 0 && !wait_exit(std::chrono::milliseconds(0)); }

std::filesystem::path desktop_executable() {
#ifdef VOXTERA_DESKTOP_EXE
    return VOXTERA_DESKTOP_EXE;
#else
    return {};
#endif
}

}  // namespace voxtera::desktop::shelltest
