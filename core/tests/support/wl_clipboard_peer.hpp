#pragma once
// Other Wayland clients on the clipboard of the test compositor (the headless sway that
// scripts/with-test-services.sh starts): core/tests/tools/wl_clipboard_peer, a client of our own
// that speaks data control with none of the program's code. Needs VOXTERA_WL_CLIPBOARD_PEER (its
// path) defined by the build.

#include "temp_dir.hpp"
#include "test_env.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace voxtera::testutil {

// The test compositor's Wayland socket, or "" when none runs.
inline std::string test_wayland_display() {
    const char* d = std::getenv("VOXTERA_TEST_WAYLAND_DISPLAY");
    return d ? d : "";
}

// Skips (or, in CI, fails) a test that needs the test compositor.
#define VOXTERA_REQUIRE_WAYLAND()                                                                            \
    do {                                                                                                     \
        if (::voxtera::testutil::test_wayland_display().empty()) {                                           \
            if (::voxtera::testutil::services_required()) FAIL() << "no test compositor";                    \
            GTEST_SKIP() << "no Wayland compositor for the tests (scripts/with-test-services.sh runs sway)"; \
        }                                                                                                    \
    } while (0)

// The peer, started with `args` on the test compositor; ends when this object goes (its input
// closes). Reads the lines it prints.
class WlPeer {
public:
    explicit WlPeer(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv_s = {VOXTERA_WL_CLIPBOARD_PEER};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s;
        for (char** e = environ; *e; ++e) {
            if (std::string(*e).rfind("WAYLAND_DISPLAY=", 0) == 0) continue;
            env_s.emplace_back(*e);
        }
        env_s.push_back("WAYLAND_DISPLAY=" + test_wayland_display());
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
    ~WlPeer() {
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }
    WlPeer(const WlPeer&) = delete;
    WlPeer& operator=(const WlPeer&) = delete;

    // The next line it prints, or nothing after `limit` (or when it has ended).
    std::optional<std::string> next_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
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

    // Everything it prints until it ends.
    std::string all_output() {
        std::string out = buffer_;
        buffer_.clear();
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
        char buf[65536];
        for (;;) {
            const auto n = ::read(output_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    pid_t pid_ = 0;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
};

// Another client owns the clipboard with these types and bytes (and `options`: --silent,
// --slow-ms N); it serves them until the object goes or another client takes the clipboard.
class WlOwner {
public:
    explicit WlOwner(const std::vector<std::pair<std::string, std::string>>& content,
                     std::vector<std::string> options = {}) {
        std::vector<std::string> args = {"own"};
        args.insert(args.end(), options.begin(), options.end());
        int i = 0;
        for (const auto& [type, bytes] : content) {
            const auto file = dir_.path() / ("content-" + std::to_string(i++));
            std::ofstream(file, std::ios::binary) << bytes;
            args.push_back(type + "=" + file.string());
        }
        peer_.emplace(args);
        owned_ = peer_->next_line() == std::optional<std::string>("owned");
    }
    bool owned() const { return owned_; }
    // Whether it was told that another client took the clipboard.
    bool cancelled(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return peer_->next_line(limit) == std::optional<std::string>("cancelled");
    }

private:
    TempDir dir_;
    std::optional<WlPeer> peer_;
    bool owned_ = false;
};

// The clipboard's types as another client sees them.
inline std::vector<std::string> wl_types() {
    WlPeer p({"types"});
    std::vector<std::string> out;
    std::string all = p.all_output();
    for (std::size_t pos = 0; pos < all.size();) {
        const auto nl = all.find('\n', pos);
        out.push_back(all.substr(pos, nl - pos));
        pos = nl == std::string::npos ? all.size() : nl + 1;
    }
    return out;
}

// The clipboard's bytes in `type` as another client reads them.
inline std::string wl_get(const std::string& type) { return WlPeer({"get", type}).all_output(); }

}  // namespace voxtera::testutil
