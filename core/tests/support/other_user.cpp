/*
 * Forks a child to run a step with another user's rights, and brings its text back through a pipe
 * and its result through the exit status. The directory helper is meant to run before that, in the
 * parent, which keeps root's rights throughout.
 */
#include "other_user.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace voxtera::testutil {

bool running_as_root() { return ::geteuid() == 0; }

StepResult run_as_other_user(const std::function<int(std::string& out)>& step) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        // The uid goes last: once it is dropped, the process may no longer change its groups. A
        // failure here reaches the caller as exit status 125.
        if (running_as_root() && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            ::_exit(125);
        }
        std::string out;
        const int status = step(out);
        for (std::size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(status);
    }
    ::close(fds[1]);
    StepResult result;
    char buf[4096];
    // The pipe is drained before waitpid, as a child with more text than the pipe holds would
    // block in write and never exit.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        result.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    result.exited = WIFEXITED(status);
    result.status = result.exited ? WEXITSTATUS(status) : -1;
    return result;
}

void give_to_other_user(const std::filesystem::path& dir, const std::filesystem::path& from) {
    if (!running_as_root()) return;
    std::filesystem::path at = from;
    ::chmod(at.c_str(), 0755);
    // With `from` /t and `dir` /t/a/b this opens /t/a, then /t/a/b.
    for (const auto& part : std::filesystem::relative(dir, from)) {
        at /= part;
        ::chmod(at.c_str(), 0755);
    }
    if (::chown(dir.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("chown failed: " + dir.string());
}

}  // namespace voxtera::testutil
