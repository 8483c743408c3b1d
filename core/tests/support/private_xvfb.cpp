#include "private_xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <vector>

extern char** environ;

namespace voxtera::testutil {

namespace {

// Starts the X server `args` (told "-displayfd 3") with `environment`; its pid (0 when it did not
// start) and ":N" once it is ready (empty when it did not say).
std::string start_server(std::vector<std::string> args, char** environment, pid_t& pid) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    args.insert(args.begin() + 1, {"-displayfd", "3"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        pid = 0;
        ::close(fds[0]);
        return {};
    }
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    while (::poll(&pfd, 1, 10000) > 0) {
        char c;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    return number.empty() ? std::string() : ":" + number;
}

void stop_server(pid_t& pid) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = 0;
    }
}

}  // namespace

PrivateXvfb::PrivateXvfb(bool xtest, const std::string& screen) {
    // -noreset: a server that resets whenever its last client leaves refuses connections for a
    // moment and forgets its keyboard layout, as no desktop session does.
    std::vector<std::string> args = {"Xvfb", "-nolisten", "tcp", "-noreset", "-screen", "0", screen};
    if (!xtest) args.insert(args.end(), {"-extension", "XTEST"});
    display_ = start_server(std::move(args), environ, pid_);
}

PrivateXvfb::~PrivateXvfb() { stop(); }

void PrivateXvfb::stop() { stop_server(pid_); }

PrivateXephyr::PrivateXephyr(const std::string& host_display, const std::string& screen) {
    // Its window on `host_display`; the keys that window gets come out of its own keyboard device.
    std::vector<std::string> env_storage;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string_view(*e).starts_with("DISPLAY=")) continue;
        env_storage.emplace_back(*e);
    }
    env_storage.push_back("DISPLAY=" + host_display);
    std::vector<char*> env;
    for (auto& e : env_storage) env.push_back(e.data());
    env.push_back(nullptr);
    // -no-host-grab: Ctrl+Shift is a chord of the tests, not Xephyr's own grab.
    display_ = start_server({"Xephyr", "-nolisten", "tcp", "-noreset", "-no-host-grab", "-screen", screen},
                            env.data(), pid_);
}

PrivateXephyr::~PrivateXephyr() { stop_server(pid_); }

}  // namespace voxtera::testutil
