// The settings and indicator windows through the fake window system.
#include <framework/app_windows.hpp>
#include <framework/fakes.hpp>
#include <framework/window_fit.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <tuple>

namespace fw = voxtera::framework;
using namespace std::chrono_literals;

TEST(AppWindows, DescriptionsFollowTheTable) {
    auto s = fw::settings_window_description();
    EXPECT_EQ(s.label, "settings");
    // Page names carry no leading slash here, unlike the paths in the asset table.
    EXPECT_EQ(s.page, "index.html");
    EXPECT_EQ(s.title, "Voxtera");
    EXPECT_EQ(s.inner_size, (fw::Size{1024, 768}));
    // The minimum is the page's, lowered so the window fits a 1024 x 768 screen whole.
    EXPECT_EQ(s.min_inner_size, (fw::Size{800, 560}));
    EXPECT_TRUE(s.paint_before_shown);
    EXPECT_EQ(s.release_page_when_hidden_for, std::chrono::milliseconds(60000));
    EXPECT_TRUE(s.resizable && s.centered && s.decorations && s.transparent_titlebar && s.focusable && s.shadow);
    // The flags are joined with "or", so a single one being set fails the line. The window starts
    // hidden and is shown by the reveal or by its page.
    EXPECT_FALSE(s.visible || s.transparent || s.always_on_top || s.all_workspaces || s.click_through);
    EXPECT_EQ(s.background.r, 24);
    EXPECT_EQ(s.background.g, 25);
    EXPECT_EQ(s.background.b, 28);
    EXPECT_EQ(s.background.a, 255);

    auto i = fw::indicator_window_description();
    EXPECT_EQ(i.label, "indicator");
    EXPECT_EQ(i.page, "indicator.html");
    EXPECT_EQ(i.title, "Voxtera Indicator");
    EXPECT_EQ(i.inner_size, (fw::Size{200, 72}));
    // No minimum is set at all, which differs from a minimum of zero.
    EXPECT_FALSE(i.min_inner_size.has_value());
    EXPECT_TRUE(i.transparent && i.always_on_top && i.all_workspaces);
    EXPECT_FALSE(i.resizable || i.visible || i.centered || i.decorations || i.focusable || i.shadow);
    // Shown during every dictation: it keeps its page and shows at once.
    EXPECT_FALSE(i.paint_before_shown);
    EXPECT_FALSE(i.release_page_when_hidden_for.has_value());
    EXPECT_FALSE(i.unmanaged);
    EXPECT_FALSE(s.unmanaged);
    // Left to itself, the indicator is otherwise the same window.
    auto u = fw::indicator_window_description(fw::IndicatorStacking::unmanaged);
    EXPECT_TRUE(u.unmanaged);
    // Tying the fields compares all four at once, so the unmanaged variant cannot drift from the
    // managed one in label, page, title or size.
    EXPECT_EQ(std::tie(u.label, u.page, u.title, u.inner_size), std::tie(i.label, i.page, i.title, i.inner_size));
    EXPECT_TRUE(u.transparent && u.always_on_top && u.all_workspaces);
    EXPECT_FALSE(u.focusable || u.decorations || u.resizable || u.visible);
}

TEST(AppWindows, TheOpeningSizeFitsTheWorkArea) {
    // The title bar takes 46 off the height that the page can use and nothing off the width.
    const fw::Size wanted{1024, 768}, min{800, 560}, title_bar{0, 46};
    // The result is the smaller of the wanted size and the work area less the title bar. With a
    // work area of 1366 x 736 the height is 736 - 46 = 690 and the width stays 1024. At 800 x 568
    // only 522 is left, which is under the minimum of 560, so the minimum drops to 800 x 522 too.
    // The origin of the work area does not matter, as the second monitor shows.
    struct Case {
        const char* screen;
        fw::Rect work_area;
        fw::FittedSize expect;
    } cases[] = {
        {"1920x1080 with a top panel", {0, 27, 1920, 1053}, {{1024, 768}, min}},
        {"1366x768 with a bottom panel", {0, 0, 1366, 736}, {{1024, 690}, min}},
        {"1366x768 without panels", {0, 0, 1366, 768}, {{1024, 722}, min}},
        {"1024x768 with a panel", {0, 0, 1024, 736}, {{1024, 690}, min}},
        {"second monitor of 1280x800", {1920, 0, 1280, 800}, {{1024, 754}, min}},
        // Smaller than the minimum: the window still fits whole, the minimum gives way.
        {"800x600 with a panel", {0, 0, 800, 568}, {{800, 522}, fw::Size{800, 522}}},
        {"640x480", {0, 0, 640, 480}, {{640, 434}, fw::Size{640, 434}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fw::fit_to_work_area(wanted, min, title_bar, c.work_area), c.expect) << c.screen;
    }
    // Without a minimum only the opening size shrinks.
    EXPECT_EQ(fw::fit_to_work_area({1024, 768}, std::nullopt, {0, 0}, {0, 0, 1366, 700}),
              (fw::FittedSize{{1024, 700}, std::nullopt}));
}

TEST(AppWindows, IndicatorPlacement) {
    // Monitor and window sizes go in as physical pixels and the position comes out in logical
    // ones. At scale 2 the width 2880 becomes 1440 and the window 400 becomes 200, so x is (1440 -
    // 200) / 2 = 620. The window's middle sits at 83% of the height, hence the 36, half of 72. The
    // monitor's origin is divided by the scale as well: 3840 gives 1920 and 400 gives 200.
    struct Case {
        fw::Monitor monitor;
        fw::Size inner;
        fw::Position expect;
    } cases[] = {
        {{0, 0, 1920, 1080, 1.0}, {200, 72}, {860, 1080 * 0.83 - 36}},
        {{0, 0, 2880, 1800, 2.0}, {400, 144}, {620, 900 * 0.83 - 36}},
        {{0, 0, 1280, 800, 1.0}, {200, 72}, {540, 800 * 0.83 - 36}},
        // A primary monitor right of (or below) another one: placed on the primary monitor.
        {{1920, 0, 1280, 800, 1.0}, {200, 72}, {1920 + 540, 800 * 0.83 - 36}},
        {{3840, 400, 2880, 1800, 2.0}, {400, 144}, {1920 + 620, 200 + 900 * 0.83 - 36}},
    };
    for (const auto& c : cases) {
        auto p = fw::indicator_position(c.monitor, c.inner);
        EXPECT_DOUBLE_EQ(p.x, c.expect.x);
        EXPECT_DOUBLE_EQ(p.y, c.expect.y);
    }
}

TEST(AppWindows, IndicatorSizeForAMessage) {
    const fw::Monitor hd{0, 0, 1920, 1080, 1.0};
    // Width grows first, from 200 up to 560, and only then does the text wrap and add height. The
    // monitor limits both: one 400 wide allows 368, which is 32 less, and on the 1080 high one the
    // height stops at 320 even for 2000 characters.
    struct Case {
        const char* what;
        fw::Monitor monitor;
        std::size_t chars;
        fw::Size expect;
    } cases[] = {
        {"a few words fit the pill's own size", hd, 10, {200, 72}},
        {"one line, a little wider", hd, 27, {269, 72}},
        {"the offline text: wrapped at the widest", hd, 148, {560, 94}},
        {"a hi-dpi monitor counts in logical pixels", {0, 0, 2880, 1800, 2.0}, 148, {560, 94}},
        {"a narrow monitor keeps a margin", {0, 0, 400, 300, 1.0}, 148, {368, 110}},
        {"a long text with a path", hd, 1000, {560, 302}},
        {"never taller than a part of the screen", hd, 2000, {560, 320}},
    };
    for (const auto& c : cases) EXPECT_EQ(fw::indicator_size_for_message(c.monitor, c.chars), c.expect) << c.what;
}

class AppWindowsTest : public ::testing::Test {
protected:
    fw::fakes::FakeMainThread main;
    fw::fakes::FakeWindowSystem windows;

    // Delayed work runs only inside run_pending, so the sleep has to outlast the reveal delay
    // given to create_app_windows. The tests leave a wide gap between the two so that a slow
    // machine does not matter.
    void wait_and_run(std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
        main.run_pending();
    }
};

TEST_F(AppWindowsTest, SetupCreatesBothHiddenAndRevealsSettingsLater) {
    ASSERT_TRUE(fw::create_app_windows(windows, main, 20ms).has_value());
    auto* s = windows.window("settings");
    auto* i = windows.window("indicator");
    // Both pointers are checked before anything is read through them.
    ASSERT_TRUE(s && i);
    EXPECT_FALSE(s->visible);
    EXPECT_FALSE(i->visible);
    EXPECT_TRUE(i->ignore_mouse);
    ASSERT_TRUE(i->position.has_value());
    // The fake's monitor gives the same x as the 1920 wide one in the placement cases: (1920 -
    // 200) / 2 = 860.
    EXPECT_DOUBLE_EQ(i->position->x, 860);
    // The reveal shows it although no page asked.
    wait_and_run(100ms);
    EXPECT_TRUE(s->visible);
    EXPECT_FALSE(i->visible);
}

TEST(AppWindowsStacking, TheIndicatorIsLeftUnmanagedOnlyWhenAsked) {
    // An empty stacking stands for a call that leaves the argument out, which checks the default
    // as well as the two explicit values.
    struct Case {
        std::optional<fw::IndicatorStacking> stacking;
        bool unmanaged;
    } cases[] = {
        {std::nullopt, false}, {fw::IndicatorStacking::managed, false}, {fw::IndicatorStacking::unmanaged, true}};
    for (const auto& c : cases) {
        fw::fakes::FakeMainThread main;
        fw::fakes::FakeWindowSystem system;
        // A delay of one hour keeps the reveal from coming due during the test. The empty braces
        // fill the place of the callback that is told about hidden windows.
        auto created = c.stacking ? fw::create_app_windows(system, main, 1h, {}, *c.stacking)
                                  : fw::create_app_windows(system, main, 1h);
        ASSERT_TRUE(created.has_value());
        auto* i = system.window("indicator");
        ASSERT_TRUE(i);
        EXPECT_EQ(i->description.unmanaged, c.unmanaged);
        // The stacking choice must not spill over to the settings window.
        EXPECT_FALSE(system.window("settings")->description.unmanaged);
        // Placed and click-through either way.
        EXPECT_TRUE(i->ignore_mouse);
        ASSERT_TRUE(i->position.has_value());
        EXPECT_DOUBLE_EQ(i->position->x, 860);
    }
}

TEST_F(AppWindowsTest, SettingsHiddenBeforeTheRevealComesBackOnce) {
    ASSERT_TRUE(fw::create_app_windows(windows, main, 40ms).has_value());
    auto* s = windows.window("settings");
    (void)s->show();  // the page showed it
    (void)s->hide();  // the user hid it at once
    // The pending reveal does not look at what happened in between: it shows the window even
    // though it was shown and hidden before.
    wait_and_run(150ms);
    EXPECT_TRUE(s->visible);
    (void)s->hide();
    // The second wait is again longer than the 40 ms delay, so a reveal that repeated itself would
    // show up here.
    wait_and_run(100ms);
    EXPECT_FALSE(s->visible);
}

// The reveal belongs to the main thread's timers: windows and main thread destroyed before it
// is due take it with them (the address sanitizer pass sees any late touch of either).
TEST(AppWindowsLifetime, ARevealStillWaitingWhenItsWindowsAreGoneNeverRuns) {
    {
        fw::fakes::FakeMainThread main;
        // Declared after the main thread, so it is destroyed first. For a moment the waiting
        // reveal outlives its windows and must not touch them.
        fw::fakes::FakeWindowSystem windows;
        ASSERT_TRUE(fw::create_app_windows(windows, main, 5ms).has_value());
    }
    // Long past the 5 ms delay, so a timer that had survived the block would have fired by now.
    std::this_thread::sleep_for(60ms);
}

TEST_F(AppWindowsTest, NoPrimaryMonitorLeavesTheIndicatorUnplaced) {
    // Must come before the creation, because that is when the indicator gets its position.
    windows.monitor.reset();
    ASSERT_TRUE(fw::create_app_windows(windows, main, 1ms).has_value());
    EXPECT_FALSE(windows.window("indicator")->position.has_value());
    // The reveal still has to run without a monitor to refer to.
    wait_and_run(30ms);
}

TEST_F(AppWindowsTest, CreationFailureFailsTheSetup) {
    windows.fail_create = "no display";
    // The window system's text comes back unchanged here, whereas show_settings_window puts its
    // own words in front.
    EXPECT_EQ(fw::create_app_windows(windows, main, 1ms), voxtera::unexpected(std::string("no display")));
}

TEST_F(AppWindowsTest, ClosingHidesEitherWindow) {
    std::vector<std::string> hidden;
    // The window is looked up by its label inside the callback, so it must still exist at that
    // point as well as be hidden already.
    ASSERT_TRUE(fw::create_app_windows(windows, main, 1ms, [&](const std::string& l) {
                    EXPECT_FALSE(windows.window(l)->visible);  // told after the hide
                    hidden.push_back(l);
                }).has_value());
    // Gets the reveal out of the way, so that only the calls below change visibility.
    wait_and_run(30ms);
    for (const char* label : {"settings", "indicator"}) {
        auto* w = windows.window(label);
        (void)w->show();
        w->request_close();
        // The same pointer proves that the window was kept, not destroyed and made again.
        EXPECT_EQ(windows.window(label), w) << label;
        EXPECT_FALSE(w->visible) << label;
    }
    EXPECT_EQ(hidden, (std::vector<std::string>{"settings", "indicator"}));
    // Other windows close normally.
    fw::WindowDescription other;
    other.label = "other";
    ASSERT_TRUE(windows.create_window(other).has_value());
    windows.window("other")->request_close();
    // Without a close rule of its own, a window is destroyed and its label no longer finds it.
    EXPECT_EQ(windows.window("other"), nullptr);
}

TEST_F(AppWindowsTest, ShowSettingsWindowBringsItBack) {
    ASSERT_TRUE(fw::create_app_windows(windows, main, 1ms).has_value());
    wait_and_run(30ms);
    auto* s = windows.window("settings");
    (void)s->hide();
    (void)s->minimize();
    EXPECT_TRUE(fw::show_settings_window(windows, main).has_value());
    EXPECT_TRUE(s->visible);
    // Showing alone is not enough: a minimized window has to be restored as well.
    EXPECT_FALSE(s->minimized);
    EXPECT_TRUE(s->focused);
    EXPECT_EQ(windows.show_application_calls, 1);

    s->fail_show = "gone";
    EXPECT_EQ(fw::show_settings_window(windows, main),
              voxtera::unexpected(std::string("Failed to show settings: gone")));
    // The show failure is cleared first, otherwise the call would stop there and never get as far
    // as the focus.
    s->fail_show.reset();
    s->fail_focus = "refused";
    EXPECT_EQ(fw::show_settings_window(windows, main),
              voxtera::unexpected(std::string("Failed to focus settings: refused")));
}

TEST_F(AppWindowsTest, ShowSettingsWindowRecreatesAMissingOne) {
    EXPECT_TRUE(fw::show_settings_window(windows, main, 10ms).has_value());
    auto* s = windows.window("settings");
    ASSERT_NE(s, nullptr);
    // A recreated window is not shown by the call itself. It waits for its reveal like one made at
    // startup, although the call has already reported success.
    EXPECT_FALSE(s->visible);
    wait_and_run(60ms);
    EXPECT_TRUE(s->visible);
    // The window has to be gone again, or the call would show the existing one and never reach the
    // failing creation.
    windows.destroy("settings");
    windows.fail_create = "boom";
    EXPECT_EQ(fw::show_settings_window(windows, main),
              voxtera::unexpected(std::string("Failed to create settings window: boom")));
}
