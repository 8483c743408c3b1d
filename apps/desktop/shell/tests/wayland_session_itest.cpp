// The running application in Wayland sessions: on the test services' headless sway (its windows
// through Xwayland, the routes of a wlroots compositor in the log) and on a headless mutter that
// offers neither a virtual keyboard nor data control (the user is told on the home page).
#include "app_process.hpp"

#include <voxtera/config.hpp>

#include "headless_mutter.hpp"
#include "private_xvfb.hpp"
#include "temp_dir.hpp"
#include "test_env.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using voxtera::testutil::eventually;

using namespace voxtera;
using namespace voxtera::desktop::shelltest;
using namespace std::chrono_literals;

// The windows of the mutter case go to an X server of the program's own, not the shared one
// other tests focus windows on.
[[maybe_unused]] auto* const g_display =
    ::testing::AddGlobalTestEnvironment(new testutil::PrivateDisplayEnvironment(true));

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool services_present() {
    return !env_or_empty("DISPLAY").empty() && !env_or_empty("PULSE_SERVER").empty() &&
           !env_or_empty("DBUS_SESSION_BUS_ADDRESS").empty();
}

#define REQUIRE(condition, what)                                                    \
    do {                                                                            \
        if (!(condition)) {                                                         \
            if (testutil::services_required()) FAIL() << "needs " << what;          \
            GTEST_SKIP() << "needs " << what << " (scripts/with-test-services.sh)"; \
        }                                                                           \
    } while (0)

// One user of the application, past the first-run steps, so its home page is what it shows.
struct User {
    User() {
        folders.root = dir.path();
        folders.create();
        std::filesystem::create_directories(folders.app_files());
        config::Config c = config::default_config();
        c.macos_onboarding_completed = true;
        auto text = config::serialize_config(c);
        EXPECT_TRUE(text) << text.error();
        std::ofstream(folders.app_files() / "config.toml") << text.value();
    }
    testutil::TempDir dir;
    UserFolders folders;
};

// The application's windows and pages as the accessibility bus shows them.
std::string accessibility_dump(pid_t pid) {
    return testutil::run_command("/usr/bin/python3 " + std::string(VOXTERA_SHELL_TEST_SUPPORT_DIR) + "/atspi.py dump " +
                                 std::to_string(pid) + " 2>/dev/null");
}

// The line of the log that names the session's routes.
std::string routes_line(const std::string& output) {
    const auto at = output.find("[voxtera] Desktop session ");
    if (at == std::string::npos) return "";
    return output.substr(at, output.find('\n', at) - at);
}

TEST(WaylandSession, OnSwayTheWindowsStayOnXwaylandAndTheRoutesAreLogged) {
    REQUIRE(!env_or_empty("VOXTERA_TEST_WAYLAND_DISPLAY").empty() && services_present(),
            "the test services' sway, X, PulseAudio and D-Bus");
    const std::string xwayland = env_or_empty("VOXTERA_TEST_WAYLAND_X_DISPLAY");
    const std::string swaysock = env_or_empty("VOXTERA_TEST_SWAYSOCK");
    User user;
    // A user's GDK_BACKEND=wayland does not turn the windows into native Wayland windows.
    AppProcess app(desktop_executable(), user.folders,
                   {{"WAYLAND_DISPLAY", env_or_empty("VOXTERA_TEST_WAYLAND_DISPLAY")},
                    {"XDG_SESSION_TYPE", "wayland"},
                    {"DISPLAY", xwayland},
                    {"GDK_BACKEND", "wayland"}});
    ASSERT_TRUE(app.wait_for_line("[voxtera] Desktop session wayland:", 60s)) << app.output();
    const std::string line = routes_line(app.output());
    EXPECT_NE(line.find("paste via virtual-keyboard (the compositor offers zwp_virtual_keyboard_manager_v1 v1)"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("clipboard via wlr-data-control (the compositor offers zwlr_data_control_manager_v1 v2)"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("hotkey via compositor-binding (no shortcut portal answers"), std::string::npos) << line;
    EXPECT_NE(app.output().find("GDK_BACKEND=wayland replaced by x11"), std::string::npos) << app.output();

    // The settings window shows up as an X11 window on sway's Xwayland; no window of ours is a
    // native Wayland one. (The indicator is an unmanaged X11 window: sway lists only the rest.)
    std::string tree;
    EXPECT_TRUE(eventually(60s, [&] {
        tree = testutil::run_command("swaymsg -s '" + swaysock + "' -t get_tree 2>&1");
        return tree.find("\"instance\": \"com.quorvandel.voxtera\"") != std::string::npos;
    })) << tree;
    EXPECT_NE(tree.find("\"shell\": \"xwayland\""), std::string::npos) << tree;
    EXPECT_EQ(tree.find("\"shell\": \"xdg_shell\""), std::string::npos) << tree;
    EXPECT_FALSE(
        testutil::run_command("DISPLAY='" + xwayland + "' xdotool search --classname '^com\\.quorvandel\\.voxtera$'")
            .empty());

    app.send_signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0) << app.output();
}

TEST(WaylandSession, WithoutVirtualKeyboardOrDataControlTheHomePageSaysWhatToDo) {
    REQUIRE(services_present() && testutil::HeadlessMutter::available(), "X, PulseAudio, D-Bus and mutter");
    testutil::TempDir dir;
    testutil::HeadlessMutter mutter(dir.path());
    ASSERT_FALSE(mutter.socket().empty()) << mutter.log();
    User user;
    // The test's X server stands in for the Xwayland a GNOME session has.
    AppProcess app(desktop_executable(), user.folders,
                   {{"WAYLAND_DISPLAY", mutter.socket()}, {"XDG_SESSION_TYPE", "wayland"}});
    ASSERT_TRUE(app.wait_for_line("[voxtera] Desktop session wayland:", 60s)) << app.output();
    const std::string line = routes_line(app.output());
    EXPECT_NE(line.find("paste via x11-xtest (the compositor offers no virtual keyboard"), std::string::npos) << line;
    EXPECT_NE(line.find("clipboard via x11-selections (the compositor offers no data control"), std::string::npos)
        << line;

    // Where the user looks first: the home page of the settings window.
    std::string dump;
    EXPECT_TRUE(eventually(90s, [&] {
        dump = accessibility_dump(app.pid());
        return dump.find("heading\tNem tudo funciona nesta área de trabalho") != std::string::npos;
    })) << dump;
    for (const char* said : {"só cola em apps X11 (Xwayland)", "voxtera_hotkey press", "voxtera_hotkey release"}) {
        EXPECT_NE(dump.find(said), std::string::npos) << said << "\n" << dump;
    }
    // GNOME's compositor bridges the X11 clipboard to native windows: it is saved and put back,
    // and nothing is said about it.
    EXPECT_NE(line.find("which GNOME's compositor (gtk_shell1) bridges to native windows"), std::string::npos) << line;
    EXPECT_EQ(dump.find("copie-o de novo"), std::string::npos) << dump;

    app.send_signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0) << app.output();
}

TEST(WaylandSession, WithoutXwaylandItSaysSoInOneLineAndEnds) {
    // The windows need an X display; a Wayland session without Xwayland cannot show them.
    User user;
    AppProcess app(desktop_executable(), user.folders,
                   {{"WAYLAND_DISPLAY", "wayland-vx-absent"}, {"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ""}});
    EXPECT_EQ(app.wait_exit(), 1);
    EXPECT_EQ(app.output(),
              "[voxtera] Cannot start: no X display (cannot open the display). In a Wayland session Voxtera's "
              "windows need Xwayland.\n");
}

}  // namespace
