#pragma once
// The desktop's own services for the end-to-end tests on real desktops: a session bus of the
// test's own whose configuration lists one service folder, the test's (nothing installed on the
// machine starts on it; the test names each service it may start, pointing at the installed
// programs), the real xdg-desktop-portal with the backends the test chooses, and KDE's compositor
// with its shortcut service. Each runs in a process group ended with the test.

#include "process_group.hpp"
#include "test_env.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace voxtera::desktop::shelltest {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A value put between single quotes for the shell.
inline std::string quoted(const std::string& value) {
    std::string q = "'";
    for (char c : value) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class DesktopBus {
public:
    // Its files (configuration, service folder, log) go to `dir`.
    explicit DesktopBus(const std::filesystem::path& dir) : dir_(dir) {
        std::filesystem::create_directories(services());
        std::ofstream(dir_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <keep_umask/>\n"
               "  <listen>unix:dir="
            << dir_.string()
            << "</listen>\n"
               "  <servicedir>"
            << services().string()
            << "</servicedir>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
    }

    // A service the bus may start: `exec` is its command line. Written before the bus starts.
    void add_service(const std::string& name, const std::string& exec) {
        std::ofstream(services() / (name + ".service"))
            << "[D-BUS Service]\nName=" << name << "\nExec=" << exec << "\n";
    }

    // Starts the daemon; its address, or empty (see `log()`).
    const std::string& start(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        process_ = std::make_unique<testutil::ProcessGroup>(
            std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                                     "--print-address=1"},
            std::map<std::string, std::string>{}, dir_ / "bus.log");
        if (!process_->started()) return address_;
        testutil::eventually(limit, [&] {
            std::istringstream lines(read_file(dir_ / "bus.log"));
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("unix:", 0) == 0) {
                    address_ = line;
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return false;
        });
        return address_;
    }

    const std::string& address() const { return address_; }
    // The daemon's output and that of every service it started.
    std::string log() const { return read_file(dir_ / "bus.log"); }

    // Sets variables of the environment that the services started from now on get.
    bool set_activation_environment(const std::map<std::string, std::string>& env) const {
        std::string command = "DBUS_SESSION_BUS_ADDRESS=" + quoted(address_) + " dbus-update-activation-environment";
        for (const auto& [k, v] : env) command += " " + quoted(k + "=" + v);
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }

    // The process that owns `name` now, if any.
    std::optional<pid_t> owner_pid(const std::string& name) const {
        const std::string out = testutil::run_command(
            "gdbus call --address " + quoted(address_) +
            " -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.GetConnectionUnixProcessID " +
            quoted(name) + " 2>/dev/null");
        // "(uint32 1234,)"
        const auto at = out.find("uint32 ");
        if (at == std::string::npos) return std::nullopt;
        return static_cast<pid_t>(std::stol(out.substr(at + 7)));
    }

    // Starts the service `name` (as a desktop session starts its portal at login) and waits until
    // it owns its name.
    bool start_service(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(90)) const {
        call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.StartServiceByName",
             quoted(name) + " 0");
        return testutil::eventually(limit, [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return owner_pid(name).has_value();
        });
    }

    // Calls a method with gdbus; its output (empty on failure).
    std::string call(const std::string& destination, const std::string& path, const std::string& method,
                     const std::string& args = {}) const {
        return testutil::run_command("gdbus call --address " + quoted(address_) + " -d " + quoted(destination) +
                                     " -o " + quoted(path) + " -m " + quoted(method) + " " + args + " 2>/dev/null");
    }

private:
    std::filesystem::path services() const { return dir_ / "services"; }

    std::filesystem::path dir_;
    std::unique_ptr<testutil::ProcessGroup> process_;
    std::string address_;
};

// Where the real portal programs are (Debian's packages).
inline constexpr const char* kPortalFrontend = "/usr/libexec/xdg-desktop-portal";
inline constexpr const char* kPermissionStore = "/usr/libexec/xdg-permission-store";
inline constexpr const char* kGnomeBackend = "/usr/libexec/xdg-desktop-portal-gnome";
inline constexpr const char* kKdeBackend = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";
inline constexpr const char* kAccessibilityBus = "/usr/libexec/at-spi-bus-launcher";
inline constexpr const char* kPortalDescriptions = "/usr/share/xdg-desktop-portal/portals";

inline bool real_portal_installed(const char* backend) {
    return std::filesystem::exists(kPortalFrontend) && std::filesystem::exists(kPermissionStore) &&
           std::filesystem::exists(backend);
}

// The real portal on `bus`, started by D-Bus activation when a client first asks for it, with
// only the backend `portal_file` describes (gnome.portal, kde.portal) installed as far as it can
// see; the backend's own service, the permission store and the accessibility bus (which the
// consent dialogs and the application's windows ask for) beside it.
inline void add_real_portal(DesktopBus& bus, const std::filesystem::path& dir, const std::string& portal_file,
                            const std::string& backend_name, const std::string& backend_exec) {
    const std::filesystem::path portals = dir / "portals";
    std::filesystem::create_directories(portals);
    std::filesystem::copy_file(std::filesystem::path(kPortalDescriptions) / portal_file, portals / portal_file,
                               std::filesystem::copy_options::overwrite_existing);
    // 1.16 reads its backends' descriptions from this folder when it is set.
    bus.add_service("org.freedesktop.portal.Desktop",
                    "/usr/bin/env XDG_DESKTOP_PORTAL_DIR=" + portals.string() + " " + kPortalFrontend + " --verbose");
    bus.add_service("org.freedesktop.impl.portal.PermissionStore", kPermissionStore);
    bus.add_service(backend_name, backend_exec);
    bus.add_service("org.a11y.Bus", kAccessibilityBus);
}

// KDE's compositor, headless (a virtual output), on `bus_address`, with its shortcut service
// (kglobalaccel runs inside KWin on Wayland). Debian's kwin_wayland carries a file capability
// that a container without it in its bounding set cannot grant (exec fails with EPERM): a copy
// without it runs. The copy keeps the name: KWin finds its platform plugin by it.
class HeadlessKwin {
public:
    static bool available() { return std::filesystem::exists("/usr/bin/kwin_wayland"); }

    HeadlessKwin(const std::filesystem::path& dir, const std::string& bus_address,
                 std::chrono::milliseconds limit = std::chrono::seconds(60))
        : dir_(dir) {
        const std::filesystem::path runtime = dir / "kwin-run";
        const std::filesystem::path bin = dir / "kwin-bin";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(bin);
        std::filesystem::copy_file("/usr/bin/kwin_wayland", bin / "kwin_wayland",
                                   std::filesystem::copy_options::overwrite_existing);
        process_ = std::make_unique<testutil::ProcessGroup>(
            std::vector<std::string>{(bin / "kwin_wayland").string(), "--virtual", "--no-lockscreen", "--socket",
                                     "vx-kwin", "--width", "1280", "--height", "720"},
            std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime.string()},
                                               {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                                               {"XDG_CURRENT_DESKTOP", "KDE"},
                                               // Its settings (the shortcuts it keeps) are the test's.
                                               {"XDG_CONFIG_HOME", (dir / "kwin-config").string()},
                                               {"XDG_DATA_HOME", (dir / "kwin-data").string()},
                                               {"XDG_CACHE_HOME", (dir / "kwin-cache").string()}},
            dir / "kwin.log");
        const std::filesystem::path socket = runtime / "vx-kwin";
        if (!process_->started()) return;
        // Its shortcut service is on the bus once KWin has set its input up.
        if (!testutil::eventually(limit, [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return std::filesystem::exists(socket) &&
                       testutil::run_command("gdbus call --address " + quoted(bus_address) +
                                             " -d org.freedesktop.DBus -o /org/freedesktop/DBus -m "
                                             "org.freedesktop.DBus.NameHasOwner org.kde.kglobalaccel 2>/dev/null")
                               .find("true") != std::string::npos;
            })) {
            return;
        }
        socket_ = socket.string();
        runtime_ = runtime.string();
    }

    // The absolute path of its Wayland socket; empty when it did not start.
    const std::string& socket() const { return socket_; }
    const std::string& runtime_dir() const { return runtime_; }
    std::string log() const { return read_file(dir_ / "kwin.log"); }

private:
    std::filesystem::path dir_;
    std::unique_ptr<testutil::ProcessGroup> process_;
    std::string socket_;
    std::string runtime_;
};

}  // namespace voxtera::desktop::shelltest
