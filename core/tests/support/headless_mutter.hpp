#pragma once
// GNOME's compositor, headless, for tests of a Wayland session without a virtual keyboard or
// data control: mutter on a private session bus (dbus-run-session) and a runtime folder of its
// own, without Xwayland. Runs as root. Ended with the test.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "process_group.hpp"
#include "test_env.hpp"

namespace voxtera::testutil {

class HeadlessMutter {
public:
    static bool available() { return have_tool("mutter") && have_tool("dbus-run-session"); }

    // Starts it with its files in `dir` and waits (at most `limit`) for its Wayland socket.
    explicit HeadlessMutter(const std::filesystem::path& dir,
                            std::chrono::milliseconds limit = std::chrono::seconds(60))
        : dir_(dir) {
        const std::filesystem::path runtime = dir / "mutter-run";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        process_ = std::make_unique<ProcessGroup>(
            std::vector<std::string>{"dbus-run-session", "--", "mutter", "--headless", "--wayland", "--no-x11",
                                     "--wayland-display=vx-mutter", "--virtual-monitor", "1280x720"},
            std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime.string()}}, dir / "mutter.log");
        const std::filesystem::path socket = runtime / "vx-mutter";
        if (process_->started() && eventually(limit, [&] { return std::filesystem::exists(socket); })) {
            socket_ = socket.string();
        }
    }

    // The absolute path of its Wayland socket (a WAYLAND_DISPLAY value); empty when it did not start.
    const std::string& socket() const { return socket_; }
    std::string log() const {
        std::ifstream in(dir_ / "mutter.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::filesystem::path dir_;
    std::unique_ptr<ProcessGroup> process_;
    std::string socket_;
};

}  // namespace voxtera::testutil
