// The application's windows under a real window manager: mutter in X11 mode (a compositing
// manager, as GNOME runs it) on an X server of the test's own, over a desktop of one plain colour.
// The screen is looked at every 100 ms from the launch until the settings window shows its page,
// and again from the second launch that brings the window back after its page was let go: no
// look may show the window empty, or anywhere but centred. While the user dictates, the
// indicator leaves the desktop's colour around its pill. The first look at the painted window of
// each phase, and any look that fails, are saved beside the test as PNG files.
#include "app_process.hpp"

#include <voxtera/config.hpp>
#include <voxtera/stt/parakeet.hpp>

#include "pipe_microphone.hpp"
#include "private_xvfb.hpp"
#include "process_group.hpp"
#include "temp_dir.hpp"
#include "test_bus.hpp"
#include "test_env.hpp"
#include "tone_wav.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>

// Last: Xlib's macros would break the headers above.
#include "screen_looks.hpp"

namespace {

using namespace voxtera;
using namespace voxtera::desktop::shelltest;
using namespace std::chrono_literals;
using testutil::eventually;

constexpr int kScreenW = 1366, kScreenH = 768;  // a common laptop screen
constexpr Rgb kDesktop{140, 70, 30};            // no channel lit (above 150), nothing like the accent
constexpr int kPainted = 400;                   // lit pixels of a painted page (it has thousands)

bool services_present() {
    return std::getenv("PULSE_SERVER") && testutil::have_tool("Xvfb") && testutil::have_tool("mutter") &&
           testutil::have_tool("dbus-run-session") && testutil::have_tool("xdotool") && testutil::have_tool("pactl");
}

// mutter managing and compositing an X server of the test's own, with a desktop window of one
// colour under everything.
struct Desktop {
    explicit Desktop(const std::filesystem::path& dir)
        : server(true, std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24"),
          // mutter's bus of its own starts nothing installed on the machine
          wm({"dbus-run-session", "--config-file=" + testutil::write_test_bus_config(dir).string(), "--", "mutter",
              "--x11", "--replace"},
             {{"DISPLAY", server.display()}}, dir / "mutter.log") {
        if (server.display().empty() || !wm.started()) return;
        d = XOpenDisplay(server.display().c_str());
        if (!d) return;
        const Atom cm = XInternAtom(d, "_NET_WM_CM_S0", False);
        if (!eventually(60s, [&] { return XGetSelectionOwner(d, cm) != None; })) return;
        // The desktop: mutter keeps a window of this type under every other one.
        ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, kScreenW, kScreenH, 0, 0,
                                         (static_cast<unsigned long>(kDesktop.r) << 16) |
                                             (static_cast<unsigned long>(kDesktop.g) << 8) |
                                             static_cast<unsigned long>(kDesktop.b));
        const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
        const Atom desktop = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
        XChangeProperty(d, w, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&desktop), 1);
        XMapWindow(d, w);
        XFlush(d);
        ready = eventually(30s, [&] {
            Shot s(d, kScreenW, kScreenH);
            return s.ok() && s.at(kScreenW / 2, kScreenH / 2).near(kDesktop, 2) && s.at(5, 5).near(kDesktop, 2);
        });
    }
    ~Desktop() {
        if (d) XCloseDisplay(d);
    }
    std::string run(const std::string& command) const {
        return testutil::run_command("DISPLAY=" + server.display() + " " + command);
    }
    testutil::PrivateXvfb server;
    testutil::ProcessGroup wm;
    Display* d = nullptr;
    bool ready = false;
};

struct User {
    explicit User(const std::string& mic) {
        folders.root = dir.path();
        folders.create();
        std::filesystem::create_directories(folders.app_files());
        config::Config c = config::default_config();
        c.macos_onboarding_completed = true;
        c.mic_device = mic;
        auto text = config::serialize_config(c);
        EXPECT_TRUE(text) << text.error();
        std::ofstream(folders.app_files() / "config.toml") << text.value();
    }
    std::unique_ptr<AppProcess> start(const Desktop& desktop) const {
        return std::make_unique<AppProcess>(
            desktop_executable(), folders,
            std::map<std::string, std::string>{
                {"DISPLAY", desktop.server.display()},
                {stt::parakeet::kModelDirEnv, testutil::synthetic_model_dir("tone").string()}});
    }
    testutil::TempDir dir;
    UserFolders folders;
};

// What the looks of one phase found.
struct Phase {
    std::mutex mu;
    std::optional<std::chrono::milliseconds> first_seen, painted;
    std::vector<std::string> faults;
    int looks_with_window = 0;
};

// Judges one look at the settings window of `pid`: not on the screen yet, drawn by nobody yet (the
// desktop shows through), painted and centred, or a fault (seen empty, or seen elsewhere).
bool judge_settings_window(Display* d, const Shot& shot, std::chrono::milliseconds since, pid_t pid, Phase& phase,
                           const std::filesystem::path& shots, const std::string& name) {
    std::optional<Box> frame;
    for (const auto& w : top_windows(d, pid, "Voxtera")) {
        if (w.viewable && w.frame.width >= 300 && w.frame.right() > 0 && w.frame.bottom() > 0 && w.frame.x < kScreenW &&
            w.frame.y < kScreenH)
            frame = w.frame;
    }
    std::lock_guard lock(phase.mu);
    if (!frame) return !phase.painted || since < *phase.painted + 1s;
    const int area = std::max(1, frame->width * frame->height);
    const int desktop = shot.count(*frame, [](int, int, Rgb p) { return p.near(kDesktop, 8); });
    if (desktop * 2 > area) return true;  // mapped, not drawn on the screen yet
    ++phase.looks_with_window;
    if (!phase.first_seen) phase.first_seen = since;
    const int lit = shot.count(*frame, [](int, int, Rgb p) { return std::max({p.r, p.g, p.b}) > 150; });
    const int left = frame->x, right = kScreenW - frame->right(), top = frame->y, bottom = kScreenH - frame->bottom();
    const bool centred = left >= 0 && right >= 0 && top >= 0 && bottom >= 0 && std::abs(left - right) <= 2 &&
                         std::abs(top - bottom) <= 2;
    std::string fault;
    if (lit < kPainted) fault = fmt::format("empty ({} lit pixels)", lit);
    if (!centred) {
        fault += fmt::format("{}not centred ({}x{}+{}+{} on {}x{})", fault.empty() ? "" : ", ", frame->width,
                             frame->height, frame->x, frame->y, kScreenW, kScreenH);
    }
    if (!fault.empty()) {
        std::string where;
        if (phase.faults.size() < 3) {
            const auto file = shots / fmt::format("{}-fault-{}ms.png", name, since.count());
            shot.save(file);
            where = " (" + file.string() + ")";
        }
        phase.faults.push_back(fmt::format("at {} ms: {}{}", since.count(), fault, where));
    } else if (!phase.painted) {
        phase.painted = since;
        shot.save(shots / fmt::format("{}-first-look.png", name));
    }
    return !phase.painted || since < *phase.painted + 1s;  // a second more after the painted look
}

void expect_clean(Phase& phase, const std::string& what, AppProcess& app) {
    std::lock_guard lock(phase.mu);
    EXPECT_TRUE(phase.faults.empty()) << what << ":\n" << fmt::format("{}", fmt::join(phase.faults, "\n"));
    EXPECT_TRUE(phase.painted) << what << ": the window was never seen painted and centred\n" << app.output();
    EXPECT_GE(phase.looks_with_window, 5) << what;
}

std::vector<std::int16_t> loud_tone(std::size_t n) {
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<std::int16_t>(30000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
    }
    return s;
}

}  // namespace

TEST(UnderAWindowManager, WindowsComeIntoSightPaintedAndCentredAndTheIndicatorKeepsTheDesktopAroundIt) {
    if (!services_present()) {
        if (testutil::services_required()) FAIL() << "needs Xvfb, mutter, dbus-run-session, xdotool and PulseAudio";
        GTEST_SKIP() << "run under scripts/with-test-services.sh";
    }
    testutil::TempDir dir;
    Desktop desktop(dir.path());
    ASSERT_TRUE(desktop.ready) << "mutter did not take the screen:\n"
                               << testutil::run_command("tail -n 20 '" + (dir.path() / "mutter.log").string() + "'");
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go while looked at
    const std::filesystem::path shots = std::filesystem::current_path();
    testutil::TempDir mic_dir;
    testutil::PipeMicrophone mic(mic_dir.path(), 16000);
    ASSERT_TRUE(mic.ok()) << mic.error();
    User user(mic.name());

    // A cold start.
    Phase cold;
    std::unique_ptr<AppProcess> app;
    {
        pid_t pid = 0;
        std::atomic<bool> started{false};
        Looking looking(desktop.server.display(), 100ms, [&](Display* d, const Shot& s, std::chrono::milliseconds t) {
            if (!started) return true;
            return judge_settings_window(d, s, t, pid, cold, shots, "cold-start");
        });
        app = user.start(desktop);
        pid = app->pid();
        started = true;
        ASSERT_TRUE(eventually(90s, [&] {
            std::lock_guard lock(cold.mu);
            return cold.painted.has_value() || !cold.faults.empty();
        })) << app->output();
        std::this_thread::sleep_for(1500ms);
        looking.stop();
    }
    expect_clean(cold, "cold start", *app);
    if (cold.first_seen) RecordProperty("cold_start_first_seen_ms", static_cast<int>(cold.first_seen->count()));

    // Closed as the window manager's close button does: the desktop shows again.
    for (const auto& w : top_windows(desktop.d, app->pid(), "Voxtera")) {
        if (!w.viewable || w.frame.width < 300) continue;
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w.id;
        e.xclient.message_type = XInternAtom(desktop.d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(desktop.d, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(desktop.d, w.id, False, NoEventMask, &e);
        XFlush(desktop.d);
    }
    ASSERT_TRUE(eventually(30s, [&] {
        Shot s(desktop.d, kScreenW, kScreenH);
        return s.ok() && s.at(kScreenW / 2, kScreenH / 2).near(kDesktop, 2);
    }));

    // Dictating: the indicator over the desktop, its pill's surroundings the desktop's colour (at
    // most the pill's soft shadow darkens them), while the bars follow a loud microphone.
    desktop.run("xdotool keydown Alt_R");
    ASSERT_TRUE(app->wait_for_line("Capture started")) << app->output();
    mic.play(loud_tone(48000));
    int judged = 0, accent_most = 0;
    std::vector<std::string> dark;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (judged < 10 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(150ms);
        auto found = top_windows(desktop.d, app->pid(), "Voxtera Indicator");
        if (found.empty() || !found[0].viewable) continue;
        const Box win = found[0].frame;
        Shot s(desktop.d, kScreenW, kScreenH);
        const int accent = s.count(win, [](int, int, Rgb p) { return p.g > 120 && p.g > p.r + 40 && p.b > p.r + 40; });
        if (accent < 20) continue;  // the pill has not come in yet
        ++judged;
        accent_most = std::max(accent_most, accent);
        // Outside the pill (about 90 x 40 in the middle of the window), nothing darker than the
        // desktop under a 50 % shadow.
        const Box pill{win.x + win.width / 2 - 50, win.y + win.height / 2 - 25, 100, 50};
        const int too_dark = s.count(win, [&](int x, int y, Rgb p) {
            const bool in_pill = x >= pill.x && x < pill.right() && y >= pill.y && y < pill.bottom();
            return !in_pill && p.sum() * 2 < kDesktop.sum();
        });
        if (too_dark > 0) {
            const auto file = shots / fmt::format("indicator-fault-{}.png", judged);
            s.save(file);
            dark.push_back(fmt::format("{} pixels around the pill darker than a shadow ({})", too_dark, file.string()));
        }
        if (judged == 1) s.save(shots / "indicator.png");
    }
    desktop.run("xdotool keyup Alt_R");
    EXPECT_GE(judged, 10) << "the indicator never showed its pill\n" << app->output();
    EXPECT_TRUE(dark.empty()) << fmt::format("{}", fmt::join(dark, "\n"));
    RecordProperty("indicator_accent_pixels", accent_most);

    // Hidden long enough for its page to be let go; a second launch brings it back.
    ASSERT_TRUE(app->wait_for_line("its page is released", 180s)) << app->output();
    Phase reopen;
    {
        std::atomic<bool> started{false};
        const pid_t pid = app->pid();
        Looking looking(desktop.server.display(), 100ms, [&](Display* d, const Shot& s, std::chrono::milliseconds t) {
            if (!started) return true;
            return judge_settings_window(d, s, t, pid, reopen, shots, "reopening");
        });
        auto second = user.start(desktop);
        started = true;
        EXPECT_EQ(second->wait_exit(30s), 0) << second->output();
        ASSERT_TRUE(eventually(90s, [&] {
            std::lock_guard lock(reopen.mu);
            return reopen.painted.has_value() || !reopen.faults.empty();
        })) << app->output();
        std::this_thread::sleep_for(1500ms);
        looking.stop();
    }
    expect_clean(reopen, "reopening", *app);
    if (reopen.first_seen) RecordProperty("reopening_first_seen_ms", static_cast<int>(reopen.first_seen->count()));

    app->send_signal(SIGTERM);
    EXPECT_EQ(app->wait_exit(), 0) << app->output();
}
