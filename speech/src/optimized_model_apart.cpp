/*
 * Runs one model-copy job in a second process of the same executable and brings its outcome back.
 * `make` spawns the executable with the job's settings in argv and a marker in the environment; a
 * constructor sees the marker before `main`, and `run_job` does the work and ends the process. The
 * two sides meet through argv, that variable and a pipe, so the argument order, the descriptor
 * number and the form of the answer must change in both together.
 */
#include "optimized_model_apart.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillon/optimized_model.hpp"

extern char** environ;

namespace quillon::optimized_model::apart {

namespace fs = std::filesystem;

namespace {

// Set in the started process's environment: the descriptor its result goes to.
constexpr const char* kJobVariable = "QUILLON_MAKE_OPTIMIZED_COPY";
// The first descriptor after stdin, stdout and stderr. `run_job_when_asked` compares the variable
// with a literal "3", so the two must change together.
constexpr int kResultFd = 3;
// How much lower than the application the started process runs.
constexpr int kNiceness = 10;
// Above the application's (0), so that the kernel ends the copy, not the application, when
// memory runs out.
constexpr const char* kOomScoreAdjust = "500";

std::string flag(bool b) { return b ? "1" : "0"; }

// A pipe may take just part of the text, so the rest is offered again from where the last write
// stopped; an interrupted write is simply repeated.
bool write_all(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// The started process: argv = [exe, model, intra-op threads, inter-op threads, prepack,
// optimized copy, prepack when optimized, rewrite graph]. Ends the process.
[[noreturn]] void run_job(int argc, char** argv) {
    int status = 1;
    std::string answer;
    if (argc == 8) {
        // -1 is a valid priority as well as the error return, so only errno, cleared beforehand,
        // tells them apart. From 0 the process goes to 10; from 15 it stops at 19, the lowest
        // priority there is.
        errno = 0;
        const int priority = ::getpriority(PRIO_PROCESS, 0);
        if (errno == 0) (void)::setpriority(PRIO_PROCESS, 0, std::min(priority + kNiceness, 19));
        if (FILE* f = std::fopen("/proc/self/oom_score_adj", "we")) {
            std::fputs(kOomScoreAdjust, f);
            std::fclose(f);
        }
        execution::ModelConfig config;
        config.intra_op_threads = std::strtoul(argv[2], nullptr, 10);
        config.inter_op_threads = std::strtoul(argv[3], nullptr, 10);
        // This process is already the one apart, so the copy is to be made right here.
        config.make_copies_apart = false;
        execution::SessionTuning tuning{.prepack_weights = std::strcmp(argv[4], "1") == 0,
                                        .optimized_copy = std::strcmp(argv[5], "1") == 0,
                                        .prepack_weights_when_optimized = std::strcmp(argv[6], "1") == 0,
                                        .rewrite_graph = std::strcmp(argv[7], "1") == 0};
        auto made = optimized_model::make(argv[1], config, tuning);
        if (made) {
            status = 0;
            answer = made->string();
        } else {
            answer = made.error().message();
        }
    } else {
        answer = "wrong arguments";
    }
    // The most memory this process held (its own, not the application's it was started from).
    std::size_t peak_kib = 0;
    // Read after the job, so the peak covers it. The line's number is in KiB; strtoul skips the
    // blanks before it and stops at the unit. Without the file or the line the peak stays 0,
    // meaning unknown.
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::strncmp(line, "VmHWM:", 6) == 0) peak_kib = std::strtoul(line + 6, nullptr, 10);
        }
        std::fclose(f);
    }
    (void)write_all(kResultFd, std::to_string(peak_kib) + "\n" + answer);
    // `_exit` does not flush stdio, and it runs no exit handlers or static destructors of an
    // application whose `main` was never entered.
    std::fflush(stderr);
    ::_exit(status);
}

// Runs before the executable's `main` in a process started by `make` below, and only there.
__attribute__((constructor)) void run_job_when_asked(int argc, char** argv, char**) {
    const char* job = std::getenv(kJobVariable);
    // An ordinary start of the application leaves here and goes on to `main`. For the job, the
    // variable is removed first so that nothing started from this process inherits it.
    if (job == nullptr || std::strcmp(job, "3") != 0) return;
    ::unsetenv(kJobVariable);
    run_job(argc, argv);
}

// The returned pointers point into `storage`, which must outlive them and stay unchanged. They are
// taken only once it is complete, since growing the vector can move the strings. An inherited
// entry for the job variable is dropped, leaving exactly one.
std::vector<char*> environment_with_job(std::vector<std::string>& storage) {
    const std::string prefix = std::string(kJobVariable) + "=";
    for (char** e = environ; *e != nullptr; ++e) {
        if (!std::string_view(*e).starts_with(prefix)) storage.emplace_back(*e);
    }
    storage.push_back(prefix + std::to_string(kResultFd));
    std::vector<char*> out;
    for (auto& s : storage) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::optional<Made> make(const fs::path& model, const execution::ModelConfig& config,
                         const execution::SessionTuning& tuning) {
    // This very executable, even when an update has replaced the file since it started.
    constexpr const char* kSelf = "/proc/self/exe";
    std::error_code ec;
    // The resolved path serves as argv[0] and in the message below; the spawn itself goes through
    // kSelf.
    const fs::path exe = fs::read_symlink(kSelf, ec);
    if (ec || exe.empty()) return std::nullopt;
    int pipe_fds[2];
    // Close-on-exec keeps both ends out of other processes the application may start meanwhile;
    // one holding the write end would delay the end of file awaited below.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;

    std::vector<std::string> args{exe.string(),
                                  model.string(),
                                  std::to_string(config.intra_op_threads),
                                  std::to_string(config.inter_op_threads),
                                  flag(tuning.prepack_weights),
                                  flag(tuning.optimized_copy),
                                  flag(tuning.prepack_weights_when_optimized),
                                  flag(tuning.rewrite_graph)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    std::vector<char*> env = environment_with_job(env_storage);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attrs;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attrs);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The order matters: the write end is first duplicated onto descriptor 3, then everything from
    // 4 up is closed, so none of the application's other files or sockets reach the new process.
    // Stdout and stderr stay shared with it.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], kResultFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kResultFd + 1);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Blocked and ignored signals carry over an exec, so the mask is emptied and these are set
    // back to their default action, whatever the application or the calling thread had chosen.
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attrs, &none);
    posix_spawnattr_setsigdefault(&attrs, &defaults);
    posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // posix_spawn returns the error number itself and does not report through errno.
    const int err = ::posix_spawn(&pid, kSelf, &actions, &attrs, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attrs);
    ::close(pipe_fds[1]);
    if (err != 0) {
        ::close(pipe_fds[0]);
        std::fprintf(stderr, "[local-stt] cannot start %s to make an optimised copy: %s\n", exe.c_str(),
                     std::strerror(err));
        return std::nullopt;
    }

    std::string answer;
    char buf[4096];
    // End of file comes only once every write end is closed, which is why this process closed its
    // own above. Reading must come before waitpid: an answer larger than the pipe's buffer would
    // block the writer while this side waited for it to exit.
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The first line is the process's peak in KiB, the rest its answer.
    std::size_t peak_kib = 0;
    // "2048\n/m/a.onnx" gives a peak of 2048 KiB, reported as 2097152 bytes, and the path
    // "/m/a.onnx". Without a newline the text is kept whole and the peak stays 0.
    if (const auto newline = answer.find('\n'); newline != std::string::npos) {
        peak_kib = std::strtoul(answer.substr(0, newline).c_str(), nullptr, 10);
        answer.erase(0, newline + 1);
    }
    Made out{voxtera::unexpected(Error::Io("")), peak_kib * 1024};
    // Exit status 0 with text means the text is the copy's path; another status with text means it
    // is the error message. A process ended by a signal, such as a kill when memory runs out, is
    // reported by that signal. Exiting without an answer is a failure even with status 0.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !answer.empty()) {
        out.result = fs::path(answer);
    } else if (WIFEXITED(status) && !answer.empty()) {
        out.result = voxtera::unexpected(Error::Io(answer));
    } else if (WIFSIGNALED(status)) {
        out.result = voxtera::unexpected(
            Error::Io(fmt::format("the process making it (pid {}) ended by signal {}", pid, WTERMSIG(status))));
    } else {
        out.result = voxtera::unexpected(
            Error::Io(fmt::format("the process making it (pid {}) ended with status {}", pid, WEXITSTATUS(status))));
    }
    return out;
}

}  // namespace quillon::optimized_model::apart
