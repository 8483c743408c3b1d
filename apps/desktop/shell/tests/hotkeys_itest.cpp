// The hotkey runtime against a real X server: XTEST key presses reach the engine channel through
// the polling thread (Right Alt, a sided modifier) and through a grabbed shortcut, once each.
#include "shell_harness.hpp"

#include <shell/hotkeys.hpp>

#include "private_xvfb.hpp"
#include "support/gtk_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace voxtera;
using namespace voxtera::desktop;
using shelltest::ShellHarness;
using namespace std::chrono_literals;
namespace fwt = voxtera::framework::testing;

// An X server of its own: other tests grab shortcuts on the shared one at the same time.
[[maybe_unused]] auto* const g_display =
    ::testing::AddGlobalTestEnvironment(new testutil::PrivateDisplayEnvironment(true));

void xdotool(const std::string& args) {
    const std::string cmd = "xdotool " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::vector<std::string> drain(dictation::Receiver<EngineCommand>& rx) {
    std::vector<std::string> kinds;
    std::optional<EngineCommand> m;
    while (rx.try_recv(m) == dictation::TryRecv::Value) {
        kinds.push_back(std::holds_alternative<HotkeyPressed>(*m)    ? "pressed"
                        : std::holds_alternative<HotkeyReleased>(*m) ? "released"
                        : std::holds_alternative<HotkeyToggle>(*m)   ? "toggle"
                                                                     : "apply");
        m.reset();
    }
    return kinds;
}

using Kinds = std::vector<std::string>;

TEST(HotkeysOnX, PollingAndShortcutPathsReportEachEdgeOnce) {
    VOXTERA_REQUIRE_DISPLAY();
    fw::GtkMainThread main;
    fw::X11Shortcuts shortcuts;
    fw::X11KeyStateSource keys;
    ShellHarness h(std::nullopt, shelltest::fast_timings(), [&](fw::fakes::FakePlatform& f) {
        return fw::Platform{main, f.windows, f.tray, shortcuts, keys, f.autostart, f.process, f.pool, f.opener,
                            f.accessibility, f.updater};
    });
    shortcuts.set_handler([&](const std::string& a, fw::KeyEdge e) { handle_global_shortcut(h.handle, a, e); });
    auto& rx = h.channel.second;

    // Right Alt has no shortcut form: the polling thread reads the key state.
    Config c = config::default_config();
    ASSERT_TRUE(sync_hotkey_runtime(h.handle, *h.state.hotkey_runtime, c));
    EXPECT_FALSE(h.state.hotkey_runtime->copy().has_global_shortcut);
    auto polling = start_hotkey_runtime(h.handle);
    Kinds got;
    auto collect_until = [&](std::size_t n) {
        return fwt::run_until(
            [&] {
                auto more = drain(rx);
                got.insert(got.end(), more.begin(), more.end());
                return got.size() >= n;
            },
            10s);
    };
    xdotool("keydown Alt_L");  // the other side does nothing
    fwt::run_for(100ms);
    xdotool("keyup Alt_L");
    xdotool("keydown Alt_R");
    ASSERT_TRUE(collect_until(1));
    fwt::run_for(200ms);  // held: no repeat
    xdotool("keyup Alt_R");
    ASSERT_TRUE(collect_until(2));
    fwt::run_for(300ms);  // nothing more arrives
    collect_until(0);
    EXPECT_EQ(got, (Kinds{"pressed", "released"}));

    // Ctrl + Shift + K is grabbed: only the shortcut path reports it, also in toggle mode.
    got.clear();
    c.hotkey = "Ctrl + Shift + K";
    ASSERT_TRUE(sync_hotkey_runtime(h.handle, *h.state.hotkey_runtime, c));
    ASSERT_TRUE(h.state.hotkey_runtime->copy().has_global_shortcut);
    xdotool("keydown Control_L");
    xdotool("keydown Shift_L");
    xdotool("keydown k");
    ASSERT_TRUE(collect_until(1));
    fwt::run_for(200ms);
    xdotool("keyup k");
    xdotool("keyup Shift_L");
    xdotool("keyup Control_L");
    ASSERT_TRUE(collect_until(2));
    fwt::run_for(300ms);  // nothing more arrives
    collect_until(0);
    EXPECT_EQ(got, (Kinds{"pressed", "released"}));

    got.clear();
    c.hotkey_mode = config::HotkeyMode::Toggle;
    ASSERT_TRUE(sync_hotkey_runtime(h.handle, *h.state.hotkey_runtime, c));
    xdotool("keydown Control_L");
    xdotool("keydown Shift_L");
    xdotool("keydown k");
    ASSERT_TRUE(collect_until(1));
    xdotool("keyup k");
    xdotool("keyup Shift_L");
    xdotool("keyup Control_L");
    fwt::run_for(300ms);
    collect_until(0);
    EXPECT_EQ(got, (Kinds{"toggle"}));
    polling.request_stop();
}

}  // namespace
