// GNOME's road, end to end: a headless mutter with Xwayland (no virtual keyboard, no data
// control), the application's windows and X11 clipboard service on that Xwayland, and the
// desktop portals as a fake of our own on a session bus of the test's own. The real executable
// binds its shortcut and opens its remote-desktop session there; the fake hands the paste's keys
// to mutter (as GNOME's portal does), so a native Wayland window of ours really receives Ctrl+V
// and reads the clipboard through mutter's bridge between X11 and Wayland selections. The user's
// own keyboard is mutter's remote-desktop interface, driven by the test.
#include "app_process.hpp"
#include "native_window.hpp"

#include <voxtera/config.hpp>
#include <voxtera/desktop_session.hpp>
#include <voxtera/history.hpp>
#include <voxtera/paste.hpp>
#include <voxtera/portal/fake_portal.hpp>
#include <voxtera/portal/mutter_keyboard.hpp>
#include <voxtera/stt/parakeet.hpp>

#include "headless_mutter.hpp"
#include "pipe_microphone.hpp"
#include "temp_dir.hpp"
#include "test_env.hpp"
#include "tone_wav.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using voxtera::testutil::eventually;

using namespace voxtera;
using namespace voxtera::desktop::shelltest;
using namespace std::chrono_literals;
using portal::testing::Answer;
using portal::testing::FakePortal;
using portal::testing::FakePortalOptions;
using portal::testing::FakePortalRecord;
using portal::testing::KeyEvent;
using portal::testing::MutterKeyboard;
using portal::testing::PrivateBus;

constexpr const char* kText = "Olá mundo capítulo 3";  // what the tone model hears in four_tone_samples
constexpr const char* kBefore = "conteúdo anterior";
constexpr const char* kAppId = "com.quorvandel.voxtera";
constexpr std::int32_t kControlL = 0xffe3, kV = 0x76;
const std::vector<KeyEvent> kCtrlV = {{kControlL, 1}, {kV, 1}, {kV, 0}, {kControlL, 0}};

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

#define REQUIRE(condition, what)                                                    \
    do {                                                                            \
        if (!(condition)) {                                                         \
            if (testutil::services_required()) FAIL() << "needs " << what;          \
            GTEST_SKIP() << "needs " << what << " (scripts/with-test-services.sh)"; \
        }                                                                           \
    } while (0)

#define REQUIRE_MUTTER()                                                                                         \
    REQUIRE(testutil::HeadlessMutter::available(testutil::Xwayland::With) && testutil::have_tool("dbus-daemon"), \
            "mutter, Xwayland and dbus-daemon")

// A headless GNOME compositor with Xwayland and the user's keyboard on it.
struct Gnome {
    Gnome() : mutter(dir.path(), testutil::Xwayland::With) {
        if (!mutter.socket().empty()) keyboard = std::make_unique<MutterKeyboard>(mutter.bus_address());
    }
    // Why it cannot be used; empty when it can.
    std::string problem() const {
        if (mutter.socket().empty()) return "mutter did not start:\n" + mutter.log();
        return keyboard->error();
    }
    testutil::TempDir dir;
    testutil::HeadlessMutter mutter;
    std::unique_ptr<MutterKeyboard> keyboard;
};

// Waits until the window has the keyboard focus and owns the clipboard with `text`.
void own_clipboard(NativeApp& native, const std::string& text, std::size_t times_before = 0) {
    ASSERT_TRUE(native.wait_for_line("focus")) << native.output();
    native.command("own " + text);
    ASSERT_TRUE(native.wait_for_line("owned", times_before)) << native.output();
}

// The user presses Ctrl+V in the window until it pastes `text` (a clipboard put back after a
// paste is put back a moment later).
bool user_pastes(Gnome& gnome, NativeApp& native, const std::string& text) {
    return eventually(20s, [&] {
        if (!gnome.keyboard->paste()) return false;
        return native.wait_for_line("pasted " + text, 0, 2s);
    });
}

std::size_t occurrences(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

// Mutter hands X11 selections to native windows and back without either having the focus: the
// clipboard service on Xwayland saves what a native window copied, puts its own text there (the
// window pastes it), and gives the window's content back (the window pastes that again).
TEST(MutterClipboardBridge, TheX11ClipboardServiceSavesAndRestoresANativeWindowsClipboard) {
    REQUIRE_MUTTER();
    Gnome gnome;
    ASSERT_EQ(gnome.problem(), "");
    NativeApp native(gnome.mutter.socket());
    own_clipboard(native, kBefore);

    testutil::ScopedEnv display("DISPLAY", gnome.mutter.x_display());
    testutil::ScopedEnv authority("XAUTHORITY", gnome.mutter.xauthority());
    desktop_session::Capabilities caps;
    caps.wayland_reached = true;
    caps.seat = 1;
    caps.xwayland = true;
    const auto routes = desktop_session::choose_routes(desktop_session::SessionKind::Wayland, caps);
    ASSERT_EQ(routes.clipboard.kind, desktop_session::ClipboardRoute::X11Selections);
    auto backend = paste::backend_for_routes(routes);
    auto clipboard = backend->open_clipboard();
    ASSERT_TRUE(clipboard) << clipboard.error();

    // Saved: the native window's text, read on X11.
    std::vector<paste::ClipboardTarget> saved;
    auto text_in = [](const std::vector<paste::ClipboardTarget>& targets) {
        for (const auto& t : targets) {
            if (t.name == "UTF8_STRING" || t.name == "text/plain;charset=utf-8") return t.data;
        }
        return std::string();
    };
    ASSERT_TRUE(eventually(20s,
                           [&] {
                               auto all = clipboard.value()->read_all();
                               if (all) saved = all.value();
                               return text_in(saved) == kBefore;
                           }))
        << "saved " << saved.size() << " targets";

    // Set: the window loses the clipboard, and its Ctrl+V pastes the service's text.
    auto written = clipboard.value()->write(paste::targets_for_text(kText));
    ASSERT_TRUE(written) << written.error();
    EXPECT_TRUE(native.wait_for_line("cancelled")) << native.output();
    EXPECT_TRUE(user_pastes(gnome, native, kText)) << native.output() << gnome.keyboard->error();

    // Restored: the window's Ctrl+V pastes what it had copied.
    auto restored = clipboard.value()->write(saved);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_TRUE(user_pastes(gnome, native, kBefore)) << native.output() << gnome.keyboard->error();
    if (HasFailure()) ADD_FAILURE() << "mutter said:\n" << gnome.mutter.log();
}

namespace {

// The application as a GNOME user runs it: on mutter, its Xwayland and the test's session bus
// with the fake portal, the test's pipe source as its microphone.
class PortalDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE(!env_or_empty("PULSE_SERVER").empty(), "PulseAudio");
        REQUIRE_MUTTER();
        gnome_ = std::make_unique<Gnome>();
        ASSERT_EQ(gnome_->problem(), "");
        ASSERT_FALSE(bus_.address().empty()) << bus_.error();
        FakePortalOptions o;
        o.bus_address = bus_.address();
        portal_ = std::make_unique<FakePortal>(o);
        ASSERT_EQ(portal_->error(), "");
        // GNOME's portal gives the keys to the compositor.
        MutterKeyboard* keyboard = gnome_->keyboard.get();
        portal_->set_key_listener(
            [keyboard](const KeyEvent& e) { keyboard->key(static_cast<std::uint32_t>(e.keysym), e.state == 1); });
        mic_ = std::make_unique<testutil::PipeMicrophone>(mic_dir_.path(), 16000);
        ASSERT_TRUE(mic_->ok()) << mic_->error();
    }
    void TearDown() override {
        if (app_ && app_->running()) {
            app_->send_signal(SIGTERM);
            app_->wait_exit();
        }
        if (HasFailure() && app_) {
            ADD_FAILURE() << "the application said:\n" << app_->output() << "mutter said:\n" << gnome_->mutter.log();
        }
    }

    // `consent_answered`: the desktop answers its consent dialog at start, so the settings window
    // comes into sight (it never covers a dialog that waits).
    void start_app(config::HotkeyMode mode = config::HotkeyMode::Hold, bool consent_answered = true) {
        config::Config c = config::default_config();
        c.mic_device = mic_->name();
        c.macos_onboarding_completed = true;
        c.hotkey_mode = mode;
        // The indicator shows while the user dictates (as it does by default) without taking the
        // keyboard focus from their window.
        EXPECT_TRUE(c.show_dictation_indicator);
        folders_.root = user_dir_.path();
        folders_.create();
        std::filesystem::create_directories(folders_.app_files());
        auto text = config::serialize_config(c);
        ASSERT_TRUE(text) << text.error();
        std::ofstream(folders_.app_files() / "config.toml") << text.value();
        // What the application starts through its session bus (the accessibility bus) stays in
        // its own runtime folder and on mutter's display.
        ASSERT_EQ(bus_.set_activation_environment({{"XDG_RUNTIME_DIR", folders_.runtime().string()},
                                                   {"DISPLAY", gnome_->mutter.x_display()},
                                                   {"XAUTHORITY", gnome_->mutter.xauthority()}}),
                  "");
        app_ = std::make_unique<AppProcess>(
            desktop_executable(), folders_,
            std::map<std::string, std::string>{
                {"WAYLAND_DISPLAY", gnome_->mutter.socket()},
                {"XDG_SESSION_TYPE", "wayland"},
                {"DISPLAY", gnome_->mutter.x_display()},
                {"XAUTHORITY", gnome_->mutter.xauthority()},
                {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                {stt::parakeet::kModelDirEnv, testutil::synthetic_model_dir("tone").string()}});
        ASSERT_TRUE(app_->wait_for_line("[voxtera] Desktop session wayland:", 60s)) << app_->output();
        const std::string log = app_->output();
        EXPECT_NE(log.find("paste via portal-remote-desktop"), std::string::npos) << log;
        EXPECT_NE(log.find("clipboard via x11-selections"), std::string::npos) << log;
        EXPECT_NE(log.find("hotkey via portal-global-shortcuts"), std::string::npos) << log;
        if (!consent_answered) return;
        // Its settings window comes into sight on Xwayland and takes the focus, as at every start;
        // the user's native window takes it afterwards.
        std::string ours, active;
        ASSERT_TRUE(eventually(90s, [&] { return settings_window_active(ours, active); }))
            << "windows " << ours << ", active " << active << app_->output();
    }

    // Our settings window has the keyboard focus (it is in sight).
    bool settings_window_active(std::string& ours, std::string& active) const {
        const std::string x =
            "DISPLAY='" + gnome_->mutter.x_display() + "' XAUTHORITY='" + gnome_->mutter.xauthority() + "' xdotool ";
        ours = testutil::run_command(x + "search --classname '^com\\.quorvandel\\.voxtera$' 2>/dev/null");
        active = testutil::run_command(x + "getactivewindow 2>/dev/null");
        return !active.empty() && ours.find(active) != std::string::npos;
    }

    // The shortcut bound and the remote-desktop session started, `n` times so far.
    bool ready(std::size_t n) {
        return portal_->wait_until([n](const FakePortalRecord& r) { return r.bound.size() >= n; }, 60s) &&
               eventually(60s, [&] {
                   return occurrences(app_->output(), "[paste] Remote-desktop portal session: started") >= n;
               });
    }

    // One dictation: the user holds the shortcut while speaking, or taps it before and after.
    // A press while the previous dictation is still being pasted is answered "busy" and
    // starts nothing: the user presses again.
    void dictate(config::HotkeyMode mode, std::size_t before, const std::function<void()>& while_recording = {}) {
        const bool toggle = mode == config::HotkeyMode::Toggle;
        auto press = [&] {
            ASSERT_TRUE(portal_->activate("dictation"));
            if (toggle) {
                std::this_thread::sleep_for(150ms);  // a tap
                ASSERT_TRUE(portal_->deactivate("dictation"));
            }
        };
        press();
        auto pressed_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually(60s, [&] {
            if (occurrences(app_->output(), "Capture started") > before) return true;
            if (std::chrono::steady_clock::now() - pressed_at > 10s) {
                if (!toggle) portal_->deactivate("dictation");
                press();
                pressed_at = std::chrono::steady_clock::now();
            }
            return false;
        })) << app_->output();
        if (while_recording) while_recording();
        ASSERT_TRUE(mic_->play_within(testutil::four_tone_samples(), 20s)) << app_->output();
        std::this_thread::sleep_for(800ms);  // the stream delivers what the source read
        if (toggle) {
            press();
        } else {
            ASSERT_TRUE(portal_->deactivate("dictation"));
        }
    }

    // Two dictations in a row while the keys cannot be sent: each ends in the history at once,
    // no key is sent and the window pastes nothing.
    void dictate_twice_unpasted(NativeApp& native) {
        for (std::size_t n = 0; n < 2; ++n) {
            dictate(config::HotkeyMode::Hold, n);
            EXPECT_TRUE(eventually(30s, [&] {
                return history_texts() == std::vector<std::string>(n + 1, kText) &&
                       occurrences(app_->output(), "[dictation] Text was not pasted: ") > n;
            })) << app_->output();
        }
        EXPECT_TRUE(portal_->record().keys.empty());
        EXPECT_EQ(native.output().find("pasted " + std::string(kText)), std::string::npos) << native.output();
    }

    std::vector<std::string> history_texts() const {
        std::vector<std::string> texts;
        std::ifstream in(folders_.app_files() / "history.jsonl");
        for (std::string line; std::getline(in, line);) {
            history::HistoryEntry e;
            if (history::parse_entry(line, e)) texts.push_back(e.text);
        }
        return texts;
    }

    std::unique_ptr<Gnome> gnome_;
    PrivateBus bus_;
    std::unique_ptr<FakePortal> portal_;
    testutil::TempDir mic_dir_;
    std::unique_ptr<testutil::PipeMicrophone> mic_;
    testutil::TempDir user_dir_;
    UserFolders folders_;
    std::unique_ptr<AppProcess> app_;
};

std::vector<KeyEvent> times(const std::vector<KeyEvent>& keys, int n) {
    std::vector<KeyEvent> all;
    for (int i = 0; i < n; ++i) all.insert(all.end(), keys.begin(), keys.end());
    return all;
}

}  // namespace

// Hold-to-talk and tap-to-toggle through the shortcut portal; the paste's Ctrl+V through the
// remote-desktop portal into the native window that has the focus, and the window's own
// clipboard back afterwards. Then the portal restarts: the shortcut and the session come back
// (the consent remembered) and the next dictation is pasted the same way.
TEST_F(PortalDesktop, ADictationIsPastedIntoTheFocusedNativeWindowAndSurvivesAPortalRestart) {
    start_app();
    ASSERT_TRUE(ready(1)) << app_->output();
    // Registered on each of its two connections (shortcuts, keys); the user asked twice (the
    // binding, the keys).
    const FakePortalRecord first = portal_->record();
    EXPECT_EQ(first.registered_app_ids, std::vector<std::string>(2, kAppId));
    EXPECT_EQ(first.consent_dialogs, 2);
    ASSERT_EQ(first.tokens_issued.size(), 1u);

    NativeApp native(gnome_->mutter.socket());
    own_clipboard(native, kBefore);
    dictate(config::HotkeyMode::Hold, 0, [&] {
        // The indicator shows on Xwayland, left out of the window manager's hands.
        std::string indicator;
        EXPECT_TRUE(eventually(20s, [&] {
            indicator =
                testutil::run_command("DISPLAY='" + gnome_->mutter.x_display() + "' XAUTHORITY='" +
                                      gnome_->mutter.xauthority() + "' xwininfo -name 'Voxtera Indicator' 2>&1");
            return indicator.find("Map State: IsViewable") != std::string::npos;
        })) << indicator;
        EXPECT_NE(indicator.find("Override Redirect State: yes"), std::string::npos) << indicator;
    });
    EXPECT_TRUE(native.wait_for_line(std::string("pasted ") + kText)) << native.output();
    EXPECT_TRUE(portal_->wait_until([](const FakePortalRecord& r) { return r.keys.size() >= 4; }));
    EXPECT_EQ(portal_->record().keys, kCtrlV);
    // The user's window kept the keyboard focus while the indicator showed above it, up to the
    // paste (which begins by taking the clipboard from it).
    const std::string seen = native.output();
    EXPECT_EQ(seen.substr(0, seen.find("cancelled\n")).find("unfocus\n"), std::string::npos) << seen;
    EXPECT_TRUE(eventually(10s, [&] { return history_texts() == std::vector<std::string>{kText}; }));
    EXPECT_TRUE(user_pastes(*gnome_, native, kBefore)) << native.output();

    // The portal restarts (an update, a crash): registered, bound and started again. The new
    // portal knows no binding and asks for it; the keys' consent comes back with the token, not
    // asked again.
    portal_->restart();
    ASSERT_TRUE(ready(2)) << app_->output();
    const FakePortalRecord after = portal_->record();
    EXPECT_EQ(after.registered_app_ids, std::vector<std::string>(4, kAppId));
    EXPECT_EQ(after.consent_dialogs, 3);
    ASSERT_EQ(after.device_selections.size(), 2u);
    EXPECT_EQ(after.device_selections[1].restore_token, first.tokens_issued[0]);
    dictate(config::HotkeyMode::Hold, 1);
    EXPECT_TRUE(native.wait_for_line(std::string("pasted ") + kText, 1)) << native.output();
    EXPECT_TRUE(portal_->wait_until([](const FakePortalRecord& r) { return r.keys.size() >= 8; }));
    EXPECT_EQ(portal_->record().keys, times(kCtrlV, 2));
    EXPECT_TRUE(eventually(10s, [&] { return history_texts() == std::vector<std::string>{kText, kText}; }));
    EXPECT_EQ(occurrences(app_->output(), "Capture started"), 2u);

    app_->send_signal(SIGTERM);
    EXPECT_EQ(app_->wait_exit(), 0) << app_->output();
}

// Tap-to-toggle: two taps of 80–300 ms each, the first before speaking, the second after.
TEST_F(PortalDesktop, TapsToggleADictationIntoTheFocusedNativeWindow) {
    start_app(config::HotkeyMode::Toggle);
    ASSERT_TRUE(ready(1)) << app_->output();
    NativeApp native(gnome_->mutter.socket());
    own_clipboard(native, kBefore);
    dictate(config::HotkeyMode::Toggle, 0);
    EXPECT_TRUE(native.wait_for_line(std::string("pasted ") + kText)) << native.output();
    EXPECT_TRUE(portal_->wait_until([](const FakePortalRecord& r) { return r.keys.size() >= 4; }));
    EXPECT_EQ(portal_->record().keys, kCtrlV);
    EXPECT_TRUE(eventually(10s, [&] { return history_texts() == std::vector<std::string>{kText}; }));
    EXPECT_TRUE(user_pastes(*gnome_, native, kBefore)) << native.output();
    EXPECT_EQ(occurrences(app_->output(), "Capture started"), 1u);
}

// The user refuses the keys at the desktop's dialog: every dictation still ends in the history,
// no key is sent, the home page says what happened, nothing waits on the portal, and the
// application quits normally.
TEST_F(PortalDesktop, WithTheConsentRefusedTheTextIsInTheHistoryAndTheUserIsTold) {
    portal_->set_answer("RemoteDesktop.Start", Answer::Refuse);
    start_app();
    ASSERT_TRUE(portal_->wait_until([](const FakePortalRecord& r) { return !r.bound.empty(); }, 60s));
    ASSERT_TRUE(app_->wait_for_line("[paste] Remote-desktop portal session:", 60s)) << app_->output();
    NativeApp native(gnome_->mutter.socket());
    own_clipboard(native, kBefore);
    dictate_twice_unpasted(native);
    EXPECT_NE(app_->output().find("Failed to create remote-desktop portal session: the user did not allow Voxtera to "
                                  "send keys"),
              std::string::npos);
    // The dictated text waits on the clipboard (not the user's earlier copy): pasted by hand.
    EXPECT_TRUE(user_pastes(*gnome_, native, kText)) << native.output();

    // Where the user looks: the home page of the settings window (read as a screen reader does,
    // on the application's session bus).
    std::string dump;
    EXPECT_TRUE(eventually(90s, [&] {
        dump = testutil::run_command("DBUS_SESSION_BUS_ADDRESS='" + bus_.address() + "' DISPLAY='" +
                                     gnome_->mutter.x_display() + "' XAUTHORITY='" + gnome_->mutter.xauthority() +
                                     "' /usr/bin/python3 " + std::string(VOXTERA_SHELL_TEST_SUPPORT_DIR) +
                                     "/atspi.py dump " + std::to_string(app_->pid()) + " 2>/dev/null");
        return dump.find("Você não permitiu que o Voxtera envie o atalho de colar") != std::string::npos;
    })) << dump;

    app_->send_signal(SIGTERM);
    EXPECT_EQ(app_->wait_exit(), 0) << app_->output();
}

// The desktop's consent dialog is still open (never answered): the settings window does not come
// over it, the dictations are not held up by it (each leaves its text on the clipboard), and
// quitting does not wait for it.
TEST_F(PortalDesktop, WhileTheConsentDialogIsOpenDictationsAreNotHeldUpAndQuittingDoesNotWaitForIt) {
    portal_->set_answer("RemoteDesktop.Start", Answer::Silent);
    start_app(config::HotkeyMode::Hold, false);
    ASSERT_TRUE(portal_->wait_until(
        [](const FakePortalRecord& r) { return !r.bound.empty() && r.count("RemoteDesktop.Start") == 1; }, 60s));
    // Well past the moment the window would otherwise have come (its page painted, or 2.5 s).
    std::string ours, active;
    const auto until = std::chrono::steady_clock::now() + 6s;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_FALSE(settings_window_active(ours, active)) << "the settings window covers the consent dialog";
        std::this_thread::sleep_for(250ms);
    }
    NativeApp native(gnome_->mutter.socket());
    own_clipboard(native, kBefore);
    dictate_twice_unpasted(native);
    EXPECT_NE(app_->output().find("Failed to create remote-desktop portal session: the desktop has not answered the "
                                  "request to send keys yet"),
              std::string::npos);

    app_->send_signal(SIGTERM);
    EXPECT_EQ(app_->wait_exit(), 0) << app_->output();
}
