#include "private_sway.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace voxtera::testutil {

namespace {

constexpr uid_t kNobody = 65534;
// A loaded machine can take long to start a compositor: only a sway that has not said it runs
// after this long is given up on.
constexpr int kStartLimitMs = 60000;

}  // namespace

PrivateSway::PrivateSway() {
    const bool root = ::geteuid() == 0;
    char dir[] = "/tmp/voxtera-sway.XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    run_dir_ = dir;
    // Xwayland puts its socket there; other users must be able to as well.
    if (::mkdir("/tmp/.X11-unix", 01777) == 0) ::chmod("/tmp/.X11-unix", 01777);

    // sway tells us its sockets through a FIFO once it runs (its `exec` runs then).
    const std::string fifo = run_dir_ + "/ready";
    ::mkfifo(fifo.c_str(), 0600);
    {
        // Xwayland lets in only the user it runs as: under root, the tests' own X clients are let
        // in too (this also starts Xwayland, which waits for its first client otherwise).
        std::ofstream script(run_dir_ + "/ready.sh");
        if (root) script << "xhost +si:localuser:root >/dev/null 2>&1\n";
        script << "echo \"$WAYLAND_DISPLAY $DISPLAY\" > " << fifo << "\n";
        std::ofstream cfg(run_dir_ + "/config");
        cfg << "xwayland enable\n"
            << "exec sh " << run_dir_ << "/ready.sh\n";
    }
    if (root) {
        for (const char* p : {"", "/config", "/ready", "/ready.sh"}) {
            const std::string path = run_dir_ + p;
            if (::chown(path.c_str(), kNobody, kNobody) != 0) {
                error_ = std::string("chown: ") + std::strerror(errno);
                return;
            }
        }
    }
    ::chmod(run_dir_.c_str(), 0700);

    // Opened before sway starts, without blocking, so that its writer never waits for us.
    const int ready = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (ready < 0) {
        error_ = std::string("open fifo: ") + std::strerror(errno);
        return;
    }

    std::vector<std::string> args;
    if (root) args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    args.insert(args.end(), {"sway", "-c", run_dir_ + "/config"});
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + run_dir_,
                                    "XDG_RUNTIME_DIR=" + run_dir_,       "WLR_BACKENDS=headless",
                                    "WLR_LIBINPUT_NO_DEVICES=1",         "WLR_RENDERER=pixman"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string log = run_dir_ + "/sway.log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = 0;
        ::close(ready);
        error_ = std::string("cannot start sway: ") + std::strerror(rc);
        return;
    }

    std::string line;
    for (int waited = 0; waited < kStartLimitMs && line.find('\n') == std::string::npos; waited += 50) {
        pollfd p{ready, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN) != 0) {
            char buf[256];
            const ssize_t n = ::read(ready, buf, sizeof buf);
            if (n > 0) line.append(buf, static_cast<std::size_t>(n));
        }
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = 0;
            break;
        }
    }
    ::close(ready);
    std::istringstream words(line);
    std::string wayland, x;
    words >> wayland >> x;
    if (wayland.empty() || pid_ == 0) {
        std::ifstream in(log);
        std::stringstream tail;
        tail << in.rdbuf();
        error_ = "sway did not start: " + tail.str().substr(tail.str().size() > 400 ? tail.str().size() - 400 : 0);
        kill();
        return;
    }
    wayland_display_ = wayland.front() == '/' ? wayland : run_dir_ + "/" + wayland;
    x_display_ = x;
}

PrivateSway::~PrivateSway() {
    if (pid_ > 0) {
        resume();
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    if (!run_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(run_dir_, ec);
    }
}

void PrivateSway::pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PrivateSway::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void PrivateSway::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    wayland_display_.clear();
}

}  // namespace voxtera::testutil
