// The capability probe against real compositors: the test services' headless sway (virtual
// keyboard, wlr data control, Xwayland), a headless mutter started here (neither), and sockets
// that do not behave like a compositor; the portal probe against a bus of its own.

#include "voxtera/desktop_session.hpp"
#include "voxtera/wayland/probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "headless_mutter.hpp"
#include "process_group.hpp"
#include "temp_dir.hpp"
#include "test_bus.hpp"
#include "test_env.hpp"

using namespace std::chrono_literals;
using namespace voxtera;
using namespace voxtera::desktop_session;
using voxtera::testutil::eventually;

namespace {

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

#define REQUIRE_SWAY()                                                                             \
    do {                                                                                           \
        if (env_or_empty("VOXTERA_TEST_WAYLAND_DISPLAY").empty()) {                                \
            if (testutil::services_required()) FAIL() << "the test services' sway is not running"; \
            GTEST_SKIP() << "no test compositor (run under scripts/with-test-services.sh)";        \
        }                                                                                          \
    } while (0)

// A listening Unix socket that is not a compositor: it never accepts (the client's connect
// succeeds through the queue, and nothing ever answers), it accepts and stays silent, or it
// accepts and closes at once.
class FakeCompositorSocket {
public:
    enum class Manner { NeverAnswers, AcceptsAndStaysSilent, HangsUp };

    FakeCompositorSocket(const std::filesystem::path& path, Manner manner) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 8) != 0) {
            ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
        }
        if (manner != Manner::NeverAnswers) {
            accepting_ = std::thread([this, manner] {
                while (!stop_) {
                    const int client = ::accept(fd_, nullptr, nullptr);
                    if (client < 0) continue;
                    if (manner == Manner::HangsUp) {
                        ::close(client);
                    } else {
                        held_.push_back(client);
                    }
                }
            });
        }
    }
    ~FakeCompositorSocket() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (accepting_.joinable()) accepting_.join();
        for (int client : held_) ::close(client);
        ::close(fd_);
    }
    FakeCompositorSocket(const FakeCompositorSocket&) = delete;
    FakeCompositorSocket& operator=(const FakeCompositorSocket&) = delete;

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<int> held_;  // the accepting thread's own until it is joined
    std::thread accepting_;
};

TEST(WaylandSocketPath, FromTheDisplayValue) {
    struct Case {
        const char* display;
        const char* runtime;
        std::optional<std::string> path;
    };
    const std::string too_long = "/" + std::string(120, 'x');
    for (const Case& c : {Case{"/run/user/1000/wayland-1", "", "/run/user/1000/wayland-1"},
                          Case{"wayland-1", "/run/user/1000", "/run/user/1000/wayland-1"},
                          Case{"", "/run/user/1000", "/run/user/1000/wayland-0"}, Case{"wayland-1", "", std::nullopt},
                          Case{too_long.c_str(), "", std::nullopt}}) {
        auto path = wayland::socket_path(c.display, c.runtime);
        EXPECT_EQ(path ? std::optional<std::string>(*path) : std::nullopt, c.path) << c.display;
    }
}

TEST(WaylandProbe, SwayOffersAVirtualKeyboardWlrDataControlAndXwayland) {
    REQUIRE_SWAY();
    Capabilities caps;
    wayland::probe_compositor(env_or_empty("VOXTERA_TEST_WAYLAND_DISPLAY"), 2s, caps);
    ASSERT_TRUE(caps.wayland_reached) << caps.wayland_error;
    EXPECT_GE(caps.seat, 1u);
    EXPECT_EQ(caps.virtual_keyboard, 1u);
    EXPECT_EQ(caps.wlr_data_control, 2u);
    EXPECT_EQ(caps.ext_data_control, 0u);
    // Its Xwayland answers X clients (the windows, the tray and the indicator go there).
    const std::string x = env_or_empty("VOXTERA_TEST_WAYLAND_X_DISPLAY");
    ASSERT_FALSE(x.empty());
    EXPECT_NE(testutil::run_command("xdpyinfo -display '" + x + "' 2>&1").find("name of display"), std::string::npos);
    caps.xwayland = true;

    const Routes routes = choose_routes(SessionKind::Wayland, caps);
    EXPECT_EQ(routes.paste.kind, PasteRoute::VirtualKeyboard);
    EXPECT_EQ(routes.clipboard.kind, ClipboardRoute::WlrDataControl);
    EXPECT_EQ(routes.hotkey.kind, HotkeyRoute::CompositorBinding);
    // Without a shortcut service, the user is told how to bind the key; nothing else is missing.
    EXPECT_EQ(user_notices(SessionKind::Wayland, routes).size(), 1u);
}

TEST(WaylandProbe, MutterOffersNeitherAndTheUserIsTold) {
    if (!testutil::HeadlessMutter::available()) {
        if (testutil::services_required()) FAIL() << "mutter is not installed";
        GTEST_SKIP() << "mutter is not installed";
    }
    testutil::TempDir dir;
    testutil::HeadlessMutter mutter(dir.path());
    ASSERT_FALSE(mutter.socket().empty()) << mutter.log();
    const std::string socket = mutter.socket();

    Capabilities caps;
    // The socket exists before mutter answers on it; the probe waits for the answer.
    wayland::probe_compositor(socket, 30s, caps);
    ASSERT_TRUE(caps.wayland_reached) << caps.wayland_error;
    EXPECT_GE(caps.seat, 1u);
    EXPECT_EQ(caps.virtual_keyboard, 0u);
    EXPECT_EQ(caps.wlr_data_control, 0u);
    EXPECT_EQ(caps.ext_data_control, 0u);
    // Recognised as GNOME's compositor, which bridges the X11 selections to native windows.
    EXPECT_GE(caps.gtk_shell, 1u);
    caps.xwayland = true;

    const Routes routes = choose_routes(SessionKind::Wayland, caps);
    EXPECT_EQ(routes.paste.kind, PasteRoute::X11Keys);
    EXPECT_TRUE(routes.paste.limited);
    EXPECT_EQ(routes.clipboard.kind, ClipboardRoute::X11Selections);
    EXPECT_FALSE(routes.clipboard.limited);
    EXPECT_TRUE(restores_clipboard(routes.clipboard));
    EXPECT_NE(routes.paste.reason.find("no virtual keyboard"), std::string::npos) << routes.paste.reason;
    EXPECT_NE(routes.clipboard.reason.find("no data control"), std::string::npos) << routes.clipboard.reason;
    // The paste (native windows) and the hotkey; the clipboard works.
    EXPECT_EQ(user_notices(SessionKind::Wayland, routes).size(), 2u);
}

// Sockets that are not a compositor: the probe gives up within its limit and says why.
TEST(WaylandProbe, WhatIsNotACompositorIsReportedNotWaitedFor) {
    testutil::TempDir dir;
    struct Case {
        const char* what;
        std::optional<FakeCompositorSocket::Manner> manner;
        const char* error;
    };
    for (const Case& c : {Case{"no socket", std::nullopt, "cannot connect to"},
                          Case{"never answers", FakeCompositorSocket::Manner::NeverAnswers,
                               "the compositor did not answer within 300 ms"},
                          Case{"accepts and stays silent", FakeCompositorSocket::Manner::AcceptsAndStaysSilent,
                               "the compositor did not answer within 300 ms"},
                          Case{"hangs up", FakeCompositorSocket::Manner::HangsUp, "broke"}}) {
        const std::filesystem::path path = dir.path() / (std::string("wl-") + c.what);
        std::optional<FakeCompositorSocket> socket;
        if (c.manner) socket.emplace(path, *c.manner);
        Capabilities caps;
        caps.virtual_keyboard = 1;  // left over from nothing: cleared
        wayland::probe_compositor(path.string(), 300ms, caps);
        EXPECT_FALSE(caps.wayland_reached) << c.what;
        EXPECT_EQ(caps.virtual_keyboard, 0u) << c.what;
        EXPECT_NE(caps.wayland_error.find(c.error), std::string::npos) << c.what << ": " << caps.wayland_error;

        caps.xwayland = true;
        const Routes routes = choose_routes(SessionKind::Wayland, caps);
        EXPECT_EQ(routes.paste.kind, PasteRoute::X11Keys) << c.what;
        EXPECT_NE(routes.paste.reason.find(caps.wayland_error), std::string::npos) << routes.paste.reason;
    }
}

// A D-Bus daemon of the test's own (with a service folder of its own: no portal installed on the
// machine starts on it), ended with the test.
class PrivateBus {
public:
    PrivateBus() {
        const std::string config = testutil::write_test_bus_config(folder_.path()).string();
        const std::string out =
            testutil::run_command("dbus-daemon --config-file='" + config + "' --fork --print-address=1 --print-pid=1");
        const auto newline = out.find('\n');
        if (newline == std::string::npos) return;
        address_ = out.substr(0, newline);
        pid_ = std::atoi(out.c_str() + newline + 1);
    }
    ~PrivateBus() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    const std::string& address() const { return address_; }

private:
    testutil::TempDir folder_;
    std::string address_;
    pid_t pid_ = -1;
};

TEST(PortalProbe, VersionsOfTheInterfacesThatAnswer) {
    if (!testutil::have_tool("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());

    // No portal on the bus: nothing offered, and no error either.
    Capabilities caps;
    caps.portal_global_shortcuts = 9;
    wayland::probe_portals(bus.address(), 5s, caps);
    EXPECT_EQ(caps.portal_global_shortcuts, 0u);
    EXPECT_EQ(caps.portal_remote_desktop, 0u);
    EXPECT_EQ(caps.portal_error, "");

    // A portal with both interfaces, then one with RemoteDesktop only.
    struct Case {
        std::vector<std::string> interfaces;
        std::uint32_t shortcuts;
        std::uint32_t remote;
    };
    for (const Case& c :
         {Case{{"org.freedesktop.portal.GlobalShortcuts=1", "org.freedesktop.portal.RemoteDesktop=2"}, 1, 2},
          Case{{"org.freedesktop.portal.RemoteDesktop=1"}, 0, 1}}) {
        testutil::TempDir dir;
        std::vector<std::string> argv{"/usr/bin/python3",
                                      std::string(VOXTERA_SOURCE_DIR) + "/core/tests/support/fake_portal_versions.py",
                                      bus.address()};
        argv.insert(argv.end(), c.interfaces.begin(), c.interfaces.end());
        testutil::ProcessGroup portal(argv, {}, dir.path() / "portal.log");
        ASSERT_TRUE(portal.started());
        ASSERT_TRUE(eventually(20s, [&] {
            std::ifstream in(dir.path() / "portal.log");
            std::string line;
            return std::getline(in, line) && line == "ready";
        })) << testutil::run_command("cat '" + (dir.path() / "portal.log").string() + "'");
        Capabilities found;
        wayland::probe_portals(bus.address(), 5s, found);
        EXPECT_EQ(found.portal_error, "");
        EXPECT_EQ(found.portal_global_shortcuts, c.shortcuts);
        EXPECT_EQ(found.portal_remote_desktop, c.remote);
    }
}

TEST(PortalProbe, ABusThatDoesNotAnswerIsReportedNotWaitedFor) {
    testutil::TempDir dir;
    const std::filesystem::path path = dir.path() / "bus";
    FakeCompositorSocket silent(path, FakeCompositorSocket::Manner::NeverAnswers);
    Capabilities caps;
    wayland::probe_portals("unix:path=" + path.string(), 300ms, caps);
    EXPECT_EQ(caps.portal_global_shortcuts, 0u);
    EXPECT_EQ(caps.portal_remote_desktop, 0u);
    EXPECT_EQ(caps.portal_error, "the session bus did not answer in time");
}

TEST(PortalProbe, WithoutASessionBusNoneIsStarted) {
    // Without a bus address or the runtime folder's bus socket, the probe says so rather than
    // have a bus launched.
    testutil::TempDir dir;
    const std::string saved_bus = env_or_empty("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved_runtime = env_or_empty("XDG_RUNTIME_DIR");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    Capabilities caps;
    wayland::probe_portals("", 1s, caps);
    if (!saved_bus.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
    if (saved_runtime.empty()) {
        ::unsetenv("XDG_RUNTIME_DIR");
    } else {
        ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
    }
    EXPECT_EQ(caps.portal_error, "no session bus");
    EXPECT_EQ(caps.portal_global_shortcuts, 0u);
}

}  // namespace
