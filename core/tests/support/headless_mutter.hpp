#pragma once
// GNOME's compositor, headless, for tests of a Wayland session without a virtual keyboard or
// data control: mutter on a private session bus (dbus-run-session, with a service folder of its
// own: nothing installed on the machine starts on it) and a runtime folder of its
// own, without Xwayland or, as a GNOME session has it, with Xwayland (its X display, the
// authority file for it and mutter's session bus, where GNOME's own remote-desktop interface
// is, are then read back). Runs as root. Ended with the test.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "process_group.hpp"
#include "test_bus.hpp"
#include "test_env.hpp"

namespace voxtera::testutil {

enum class Xwayland { Without, With };

class HeadlessMutter {
public:
    static bool available(Xwayland x = Xwayland::Without) {
        return have_tool("mutter") && have_tool("dbus-run-session") &&
               (x == Xwayland::Without || have_tool("Xwayland"));
    }

    // Starts it with its files in `dir` and waits (at most `limit`) for its Wayland socket and,
    // with Xwayland, for the program mutter runs once its X display is up. It runs on the session
    // bus at `bus_address` where one is given (the desktop's portals then reach it), else on a
    // bus of its own.
    explicit HeadlessMutter(const std::filesystem::path& dir, Xwayland x = Xwayland::Without,
                            std::chrono::milliseconds limit = std::chrono::seconds(60),
                            const std::string& bus_address = {})
        : dir_(dir) {
        const std::filesystem::path runtime = dir / "mutter-run";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        std::vector<std::string> argv{
            "mutter", "--headless", "--wayland", "--wayland-display=vx-mutter", "--virtual-monitor", "1280x720"};
        std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", runtime.string()}};
        if (bus_address.empty()) {
            // A bus of its own, with only the test's service folder.
            const std::string bus_config = "--config-file=" + write_test_bus_config(dir).string();
            argv.insert(argv.begin(), {"dbus-run-session", bus_config, "--"});
        } else {
            env["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
        }
        const std::filesystem::path env_file = dir / "mutter-session-env";
        if (x == Xwayland::Without) {
            argv.push_back("--no-x11");
        } else {
            // Mutter runs this with its session's environment once Xwayland is up, and ends when
            // it does: it writes that environment out and waits for the end of the test.
            argv.insert(argv.end(), {"--", "sh", "-c",
                                     "printf '%s\\n%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" "
                                     "\"$DBUS_SESSION_BUS_ADDRESS\" >\"$0.tmp\" && mv \"$0.tmp\" \"$0\" && "
                                     "exec sleep infinity",
                                     env_file.string()});
        }
        process_ = std::make_unique<ProcessGroup>(argv, env, dir / "mutter.log");
        const std::filesystem::path socket = runtime / "vx-mutter";
        if (!process_->started() || !eventually(limit, [&] { return std::filesystem::exists(socket); })) return;
        if (x == Xwayland::With) {
            if (!eventually(limit, [&] { return std::filesystem::exists(env_file); })) return;
            std::ifstream in(env_file);
            std::getline(in, x_display_);
            std::getline(in, xauthority_);
            std::getline(in, bus_address_);
            if (x_display_.empty() || bus_address_.empty()) return;
        }
        socket_ = socket.string();
    }

    // The absolute path of its Wayland socket (a WAYLAND_DISPLAY value); empty when it did not start.
    const std::string& socket() const { return socket_; }
    // With Xwayland: its X display (a DISPLAY value) and the authority file that lets clients in.
    const std::string& x_display() const { return x_display_; }
    const std::string& xauthority() const { return xauthority_; }
    // With Xwayland: the address of mutter's session bus (org.gnome.Mutter.RemoteDesktop).
    const std::string& bus_address() const { return bus_address_; }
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
    std::string x_display_;
    std::string xauthority_;
    std::string bus_address_;
};

}  // namespace voxtera::testutil
