// The hotkey runtime against a real X server: XTEST key presses reach the engine channel through
// the key-reading thread (Right Alt, a sided modifier) and through a grabbed shortcut, once each;
// the key-event reader sees taps shorter than any polling period and leaves out the keys the
// application's own paste posts.
#include "shell_harness.hpp"

#include <shell/hotkeys.hpp>

#include <voxtera/paste.hpp>
#include <voxtera/paste/x11.hpp>

#include "private_xvfb.hpp"
#include "status.hpp"
#include "support/gtk_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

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
        return fw::Platform{main,      f.windows, f.tray,   shortcuts,       keys,     f.autostart,
                            f.process, f.pool,    f.opener, f.accessibility, f.updater};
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

// The states of `names` after each change the reader takes in, until `done` holds for the last
// one (xdotool may post a modifier with a key: a change is one key event, not one command).
using States = std::vector<std::map<std::string, bool>>;
States changes_until(fw::KeyState& keys, const std::vector<std::string>& names,
                     const std::function<bool(const std::map<std::string, bool>&)>& done) {
    States seen;
    for (int i = 0; i < 20 && keys.wait_change(10s); ++i) {
        std::map<std::string, bool> now;
        for (const auto& n : names) now[n] = keys.is_down(n);
        seen.push_back(now);
        if (done(now)) break;
    }
    return seen;
}

TEST(KeyEventsOnX, EveryPressAndReleaseIsTakenInOneAtATime) {
    VOXTERA_REQUIRE_DISPLAY();
    // Held before the reader opens: read once at the start.
    xdotool("keydown Shift_R");
    fw::X11KeyEventSource source;
    auto opened = source.open();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    fw::KeyState& keys = **opened;
    ASSERT_TRUE(keys.event_driven());
    EXPECT_TRUE(keys.is_down("ShiftRight"));
    xdotool("keyup Shift_R");
    auto seen = changes_until(keys, {"ShiftRight"}, [](auto& s) { return !s.at("ShiftRight"); });
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(seen.back().at("ShiftRight"));

    // Press and release sent together (a pedal, a key remapper): the key is seen down, then up.
    xdotool("key Alt_R");
    bool was_down = false;
    seen = changes_until(keys, {"AltRight"}, [&](auto& s) {
        was_down = was_down || s.at("AltRight");
        return was_down && !s.at("AltRight");
    });
    EXPECT_TRUE(was_down);
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(seen.back().at("AltRight"));

    // The paste's own Ctrl+V is left out: the changes up to the user's next key hold none of it.
    paste::Paster paster(std::make_shared<paste::x11::X11Backend>());
    EXPECT_EQ(testutil::error_of(paster.paste_text("texto")), std::nullopt);
    xdotool("keydown x");
    seen = changes_until(keys, {"KeyX", "ControlLeft", "KeyV"}, [](auto& s) { return s.at("KeyX"); });
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().at("KeyX"));
    for (const auto& s : seen) {
        EXPECT_FALSE(s.at("ControlLeft"));
        EXPECT_FALSE(s.at("KeyV"));
    }
    xdotool("keyup x");
    seen = changes_until(keys, {"KeyX"}, [](auto& s) { return !s.at("KeyX"); });
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(seen.back().at("KeyX"));

    // Nothing more: a wait ends empty, and an interrupt ends it at once.
    EXPECT_FALSE(keys.wait_change(50ms));
    std::thread stopper([&] { keys.interrupt(); });
    EXPECT_FALSE(keys.wait_change(std::chrono::hours(1)));
    stopper.join();
}

TEST(HotkeysOnX, TapsWithPressAndReleaseTogetherAreAllSeen) {
    VOXTERA_REQUIRE_DISPLAY();
    struct Case {
        config::HotkeyMode mode;
        Kinds expected;  // for two taps
    };
    const Case cases[] = {
        {config::HotkeyMode::Toggle, {"toggle", "toggle"}},
        {config::HotkeyMode::Hold, {"pressed", "released", "pressed", "released"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode == config::HotkeyMode::Toggle ? "toggle" : "hold");
        fw::GtkMainThread main;
        fw::X11Shortcuts shortcuts;
        fw::X11KeyEventSource keys;
        ShellHarness h(std::nullopt, shelltest::fast_timings(), [&](fw::fakes::FakePlatform& f) {
            return fw::Platform{main,      f.windows, f.tray,   shortcuts,       keys,     f.autostart,
                                f.process, f.pool,    f.opener, f.accessibility, f.updater};
        });
        Config config = config::default_config();  // Right Alt
        config.hotkey_mode = c.mode;
        ASSERT_TRUE(sync_hotkey_runtime(h.handle, *h.state.hotkey_runtime, config));
        auto reading = start_hotkey_runtime(h.handle);
        auto& rx = h.channel.second;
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
        // A first tap held long enough to be seen whenever the reader opened.
        xdotool("keydown Alt_R");
        ASSERT_TRUE(collect_until(1));
        xdotool("keyup Alt_R");
        if (c.mode == config::HotkeyMode::Hold) {
            ASSERT_TRUE(collect_until(2));
        }
        got.clear();
        // Two taps whose press and release come together.
        xdotool("key Alt_R");
        xdotool("key Alt_R");
        collect_until(c.expected.size());
        fwt::run_for(200ms);  // nothing more arrives
        auto more = drain(rx);
        got.insert(got.end(), more.begin(), more.end());
        EXPECT_EQ(got, c.expected);
        reading.request_stop();
    }
}

}  // namespace

// Between key events the key reader sleeps. A pause that ends, or a binding that changes, while
// the keys are held is seen at once all the same, without another key event.
TEST(HotkeysOnX, APauseEndedOrABindingChangedWhileKeysAreHeldIsSeenAtOnce) {
    VOXTERA_REQUIRE_DISPLAY();
    fw::GtkMainThread main;
    fw::X11Shortcuts shortcuts;
    fw::X11KeyEventSource keys;
    ShellHarness h(std::nullopt, shelltest::fast_timings(), [&](fw::fakes::FakePlatform& f) {
        return fw::Platform{main,      f.windows, f.tray,   shortcuts,       keys,     f.autostart,
                            f.process, f.pool,    f.opener, f.accessibility, f.updater};
    });
    auto& rx = h.channel.second;
    Config c = config::default_config();
    c.hotkey = "Right Alt";
    ASSERT_TRUE(sync_hotkey_runtime(h.handle, *h.state.hotkey_runtime, c));
    auto reader = start_hotkey_runtime(h.handle);
    ASSERT_TRUE(fwt::run_until(
        [&] { return h.state.hotkey_reader_wake->with_lock([](const std::function<void()>& f) { return bool(f); }); },
        10s));
    fwt::run_for(300ms);  // the reader has taken in the keyboard's state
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

    // Paused (a page records a new hotkey) while the user presses it: nothing; the pause ends
    // with the key still held: a press.
    h.state.hotkeys_paused->store(true);
    wake_hotkey_reader(h.state);
    xdotool("keydown Alt_R");
    fwt::run_for(300ms);
    collect_until(0);
    EXPECT_EQ(got, Kinds{});
    h.state.hotkeys_paused->store(false);
    wake_hotkey_reader(h.state);
    ASSERT_TRUE(collect_until(1));
    xdotool("keyup Alt_R");
    ASSERT_TRUE(collect_until(2));

    // Left Alt held, then made the hotkey: a press, with no key event in between.
    xdotool("keydown Alt_L");
    fwt::run_for(300ms);
    c.hotkey = "Left Alt";
    ASSERT_TRUE(sync_hotkey_runtime(h.handle, *h.state.hotkey_runtime, c));
    ASSERT_TRUE(collect_until(3));
    xdotool("keyup Alt_L");
    ASSERT_TRUE(collect_until(4));
    EXPECT_EQ(got, (Kinds{"pressed", "released", "pressed", "released"}));
    reader.request_stop();
}
