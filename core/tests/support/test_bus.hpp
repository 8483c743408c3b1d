#pragma once
// The configuration of a test's own session bus: the test's service folder and nothing else, so
// that no service installed on the machine (xdg-desktop-portal and its backends, systemd's user
// manager, ...) is ever started on it. The folder holds the accessibility bus's service (GTK and
// WebKitGTK clients ask for it, and the end-to-end tests read the tree through it) and dconf's,
// copied from the system's where they are installed, and whatever else the test puts there.
// scripts/with-test-services.sh writes the same configuration for the bus of a whole test run.

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace voxtera::testutil {

// Services a test bus may start: copied from the system's service folder when present.
inline const std::vector<std::string>& test_bus_services() {
    static const std::vector<std::string> names{"org.a11y.Bus.service", "ca.desrt.dconf.service"};
    return names;
}

// Writes `dir`/bus.conf and the service folder `dir`/bus-services; the configuration's path
// (for `dbus-daemon --config-file=...` and `dbus-run-session --config-file=...`).
inline std::filesystem::path write_test_bus_config(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    const fs::path services = dir / "bus-services";
    std::error_code ec;
    fs::create_directories(services, ec);
    for (const auto& name : test_bus_services()) {
        const fs::path from = fs::path("/usr/share/dbus-1/services") / name;
        if (fs::is_regular_file(from, ec))
            fs::copy_file(from, services / name, fs::copy_options::overwrite_existing, ec);
    }
    const fs::path conf = dir / "bus.conf";
    std::ofstream out(conf, std::ios::trunc);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <keep_umask/>\n"
           "  <listen>unix:tmpdir=/tmp</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <servicedir>"
        << services.string()
        << "</servicedir>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    return conf;
}

}  // namespace voxtera::testutil
