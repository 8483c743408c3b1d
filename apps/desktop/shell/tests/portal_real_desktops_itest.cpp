// The desktops' own services, end to end: the real xdg-desktop-portal with GNOME's backend on a
// headless mutter with Xwayland, and with KDE's backend on KWin with its shortcut service, each
// on a session bus of the test's own that can start nothing but the services the test names.
// Nothing of ours stands in for the desktop: the portal is started cold by the application's own
// request, the consent dialog is GNOME's, answered through the accessibility bus as a screen
// reader user would, and the text lands in a native GTK 3 window. (The fake portal's tests cover
// the faults a real desktop cannot be made to show on demand.)
#include "app_process.hpp"
#include "native_window.hpp"
#include "real_desktop.hpp"

#include <voxtera/config.hpp>
#include <voxtera/history.hpp>
#include <voxtera/portal/mutter_keyboard.hpp>
#include <voxtera/stt/parakeet.hpp>

#include "headless_mutter.hpp"
#include "pipe_microphone.hpp"
#include "temp_dir.hpp"
#include "test_env.hpp"
#include "tone_wav.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using voxtera::testutil::eventually;

using namespace voxtera;
using namespace voxtera::desktop::shelltest;
using namespace std::chrono_literals;

constexpr const char* kText = "Olá mundo capítulo 3";  // what the tone model hears in four_tone_samples
constexpr const char* kBefore = "conteúdo anterior";
constexpr const char* kGnomeBackendName = "org.freedesktop.impl.portal.desktop.gnome";
constexpr const char* kKdeBackendName = "org.freedesktop.impl.portal.desktop.kde";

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

std::size_t occurrences(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

std::string support(const char* script) { return std::string(VOXTERA_SHELL_TEST_SUPPORT_DIR) + "/" + script; }

// The application as a user of that desktop runs it: its own folders, the test's pipe source as
// its microphone, the tone model.
class DesktopUser {
public:
    DesktopUser() : mic_(mic_dir_.path(), 16000) {
        folders_.root = user_dir_.path();
        folders_.create();
        std::filesystem::create_directories(folders_.app_files());
    }
    std::string problem() const { return mic_.ok() ? "" : mic_.error(); }

    void write_config(const std::string& hotkey, config::HotkeyMode mode) {
        config::Config c = config::default_config();
        c.mic_device = mic_.name();
        c.macos_onboarding_completed = true;
        c.hotkey = hotkey;
        c.hotkey_mode = mode;
        auto text = config::serialize_config(c);
        ASSERT_TRUE(text) << text.error();
        std::ofstream(folders_.app_files() / "config.toml") << text.value();
    }

    void start(std::map<std::string, std::string> env) {
        env[stt::parakeet::kModelDirEnv] = testutil::synthetic_model_dir("tone").string();
        env_ = env;
        app_ = std::make_unique<AppProcess>(desktop_executable(), folders_, env);
    }

    // `voxtera_desktop --hotkey WORD`, as the desktop's keyboard shortcut runs it.
    void forward(const std::string& word) {
        AppProcess forwarder(desktop_executable(), folders_, env_, std::nullopt, {"--hotkey", word});
        const auto status = forwarder.wait_exit(60s);
        ASSERT_EQ(status, 0) << forwarder.output_at_end();
    }

    // Holds the hotkey (through the forwarder) while speaking the four tones.
    void hold_to_talk(std::size_t before) {
        forward("press");
        ASSERT_TRUE(eventually(60s, [&] {
            std::this_thread::sleep_for(50ms);
            return occurrences(app_->output(), "Capture started") > before;
        })) << app_->output();
        ASSERT_TRUE(mic_.play_within(testutil::four_tone_samples(), 20s)) << app_->output();
        std::this_thread::sleep_for(800ms);  // the stream delivers what the source read
        forward("release");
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

    void quit() {
        if (!app_ || !app_->running()) return;
        app_->send_signal(SIGTERM);
        EXPECT_EQ(app_->wait_exit(), 0) << app_->output();
    }

    AppProcess& app() { return *app_; }
    const UserFolders& folders() const { return folders_; }

private:
    testutil::TempDir mic_dir_;
    testutil::PipeMicrophone mic_;
    testutil::TempDir user_dir_;
    UserFolders folders_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<AppProcess> app_;
};

// GNOME as Debian 12 has it: mutter with Xwayland, the real portal with only GNOME's backends
// (no shortcut service), all on one session bus.
class GnomeRealPortal : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE(!env_or_empty("PULSE_SERVER").empty(), "PulseAudio");
        REQUIRE(testutil::HeadlessMutter::available(testutil::Xwayland::With) && testutil::have_tool("gdbus") &&
                    testutil::have_tool("xdotool") && testutil::have_tool("xprop"),
                "mutter, Xwayland, gdbus, xdotool and xprop");
        REQUIRE(real_portal_installed(kGnomeBackend), "xdg-desktop-portal and xdg-desktop-portal-gnome");
        ASSERT_EQ(user_.problem(), "");
        bus_ = std::make_unique<DesktopBus>(dir_.path() / "bus");
        add_real_portal(*bus_, dir_.path(), "gnome.portal", kGnomeBackendName, kGnomeBackend);
        ASSERT_FALSE(bus_->start().empty()) << bus_->log();
        mutter_ =
            std::make_unique<testutil::HeadlessMutter>(dir_.path(), testutil::Xwayland::With, 60s, bus_->address());
        ASSERT_FALSE(mutter_->socket().empty()) << mutter_->log();
        // The user's keyboard (a headless mutter has none; without one no window gets the focus).
        keyboard_ = std::make_unique<portal::testing::MutterKeyboard>(bus_->address());
        ASSERT_EQ(keyboard_->error(), "");
        const std::filesystem::path services_run = dir_.path() / "services-run";
        std::filesystem::create_directories(services_run);
        std::filesystem::permissions(services_run, std::filesystem::perms::owner_all);
        // The desktop's settings, as a user who has turned animations off: GTK 4 turns a switch on
        // at the end of its animation, which a headless compositor never plays for a dialog that a
        // window covers (and Voxtera's settings window comes up over it).
        const std::filesystem::path services_config = dir_.path() / "services-config";
        std::filesystem::create_directories(services_config / "glib-2.0" / "settings");
        std::ofstream(services_config / "glib-2.0" / "settings" / "keyfile")
            << "[org/gnome/desktop/interface]\nenable-animations=false\n";
        ASSERT_TRUE(bus_->set_activation_environment({{"WAYLAND_DISPLAY", mutter_->socket()},
                                                      {"DISPLAY", mutter_->x_display()},
                                                      {"XAUTHORITY", mutter_->xauthority()},
                                                      {"XDG_CURRENT_DESKTOP", "GNOME"},
                                                      {"XDG_RUNTIME_DIR", services_run.string()},
                                                      {"XDG_CONFIG_HOME", services_config.string()},
                                                      {"GSETTINGS_BACKEND", "keyfile"}}));
        // The accessibility bus and its registry run from the start of the session, before any
        // application (one that comes up before the registry is never listed there). It is found
        // through this bus: not through the test services' X server, where another test's may be
        // named.
        ASSERT_TRUE(bus_->start_service("org.a11y.Bus")) << bus_->log();
        ASSERT_TRUE(eventually(60s, [&] {
            return std::system(
                       ("env -u DISPLAY -u AT_SPI_BUS_ADDRESS DBUS_SESSION_BUS_ADDRESS=" + quoted(bus_->address()) +
                        " /usr/bin/python3 " + support("portal_dialog.py") + " registry >/dev/null 2>&1")
                           .c_str()) == 0;
        })) << bus_->log();
    }

    void TearDown() override {
        if (HasFailure()) {
            ADD_FAILURE() << "the application said:\n"
                          << (started_ ? user_.app().output() : std::string("(not started)")) << "\nthe bus said:\n"
                          << (bus_ ? bus_->log() : "") << "\nmutter said:\n"
                          << (mutter_ ? mutter_->log() : "");
        }
        if (started_) user_.quit();
    }

    // Cold: the application's own request starts the portal (Voxtera started at login); else the
    // portal is up already, as GNOME Shell has it running from the start of the session.
    void start_app(bool cold = false) {
        ASSERT_EQ(bus_->owner_pid("org.freedesktop.portal.Desktop"), std::nullopt);
        if (!cold) {
            ASSERT_TRUE(bus_->start_service("org.freedesktop.portal.Desktop")) << bus_->log();
        }
        user_.write_config("Right Alt", config::HotkeyMode::Hold);
        user_.start({{"WAYLAND_DISPLAY", mutter_->socket()},
                     {"XDG_SESSION_TYPE", "wayland"},
                     {"XDG_CURRENT_DESKTOP", "GNOME"},
                     {"DISPLAY", mutter_->x_display()},
                     {"XAUTHORITY", mutter_->xauthority()},
                     {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}});
        started_ = true;
        ASSERT_TRUE(user_.app().wait_for_line("[voxtera] Desktop session wayland:", 90s)) << user_.app().output();
        const std::string log = user_.app().output();
        EXPECT_NE(log.find("paste via portal-remote-desktop"), std::string::npos) << log;
        EXPECT_NE(log.find("clipboard via x11-selections"), std::string::npos) << log;
        // GNOME 43 has no shortcut service: the desktop's own keyboard shortcut runs the forwarder.
        EXPECT_NE(log.find("hotkey via compositor-binding"), std::string::npos) << log;
    }

    // Voxtera's settings window comes into sight on Xwayland, as at every start: the window
    // manager holds it (it waits for its page out of the window manager's hands). The user's own
    // window, opened after it, comes up over it with the focus. (Whether the settings window takes
    // the focus is the desktop's choice: it appears once its page painted, which on a busy
    // machine is after GNOME's consent dialog took the focus, and GNOME keeps it from a window
    // the user did not ask for.)
    void wait_for_settings_window() {
        const std::string x = "DISPLAY=" + quoted(mutter_->x_display()) + " XAUTHORITY=" + quoted(mutter_->xauthority());
        std::string ours, managed;
        ASSERT_TRUE(eventually(90s,
                               [&] {
                                   std::this_thread::sleep_for(200ms);
                                   ours = testutil::run_command(
                                       x + " xdotool search --classname '^com\\.quorvandel\\.voxtera$' 2>/dev/null");
                                   managed = testutil::run_command(x + " xprop -root _NET_CLIENT_LIST 2>/dev/null");
                                   std::istringstream ids(ours);
                                   for (unsigned long id = 0; ids >> id;) {
                                       char hex[32];
                                       std::snprintf(hex, sizeof hex, "0x%lx", id);
                                       for (auto at = managed.find(hex); at != std::string::npos;
                                            at = managed.find(hex, at + 1)) {
                                           const auto after = at + std::strlen(hex);
                                           if (after == managed.size() || !std::isxdigit(
                                                                              static_cast<unsigned char>(managed[after]))) {
                                               return true;
                                           }
                                       }
                                   }
                                   return false;
                               }))
            << "windows " << ours << ", managed " << managed;
    }

    // The user answers GNOME's dialog: remote interaction allowed, "Share". Then the application
    // says its session started, the `n`th time.
    void allow_remote_interaction(std::size_t n) {
        std::string tried;
        const std::string dialog =
            "env -u DISPLAY -u AT_SPI_BUS_ADDRESS DBUS_SESSION_BUS_ADDRESS=" + quoted(bus_->address()) +
            " /usr/bin/python3 " + support("portal_dialog.py") + " ";
        const bool answered = eventually(120s, [&] {
            std::this_thread::sleep_for(500ms);
            const auto backend = bus_->owner_pid(kGnomeBackendName);
            if (!backend) return false;
            if (std::system((dialog + "shown " + std::to_string(*backend) + " >/dev/null 2>&1").c_str()) != 0) {
                return false;
            }
            const int rc = std::system((dialog + "allow " + std::to_string(*backend) + " 2>&1").c_str());
            tried += "answered: " + std::to_string(rc) + "\n";
            return rc == 0;
        });
        ASSERT_TRUE(answered) << tried << "the backend is " << bus_->owner_pid(kGnomeBackendName).value_or(0)
                              << "; the accessibility registry lists:\n"
                              << testutil::run_command(dialog + "apps 2>&1");
        ASSERT_TRUE(eventually(60s, [&] {
            std::this_thread::sleep_for(100ms);
            return occurrences(user_.app().output(), "[paste] Remote-desktop portal session: started") >= n;
        })) << user_.app().output();
    }

    // A native GTK 3 editor with the keyboard focus, its text on the clipboard.
    std::unique_ptr<NativeApp> open_editor() {
        auto editor = std::make_unique<NativeApp>(
            mutter_->socket(), std::vector<std::string>{"/usr/bin/python3", support("gtk3_entry.py")},
            std::map<std::string, std::string>{
                {"GDK_BACKEND", "wayland"}, {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}, {"NO_AT_BRIDGE", "1"}});
        EXPECT_TRUE(editor->wait_for_line("focus", 0, 60s)) << editor->output();
        editor->command(std::string("own ") + kBefore);
        EXPECT_TRUE(editor->wait_for_line("owned", 0, 30s)) << editor->output();
        return editor;
    }

    // The editor reads `text` from the clipboard (polled: the clipboard is put back a moment
    // after the paste).
    bool clipboard_holds(NativeApp& editor, const std::string& text) {
        const std::string line = "clipboard \"" + text + "\"";
        return eventually(30s, [&] {
            editor.command("read");
            return editor.wait_for_line(line, 0, 2s);
        });
    }

    testutil::TempDir dir_;
    std::unique_ptr<DesktopBus> bus_;
    std::unique_ptr<testutil::HeadlessMutter> mutter_;
    std::unique_ptr<portal::testing::MutterKeyboard> keyboard_;
    DesktopUser user_;
    bool started_ = false;
};

}  // namespace

// A GNOME user's first dictation: GNOME asks for consent at the start, the user allows it; holding the shortcut (the desktop runs the forwarder on press and release)
// dictates into the native GTK 3 editor that has the focus; the editor's clipboard comes back;
// the history has the one record.
TEST_F(GnomeRealPortal, HoldToTalkThroughTheRealPortalPastesIntoANativeGtk3Window) {
    start_app();
    allow_remote_interaction(1);
    wait_for_settings_window();
    auto editor = open_editor();
    user_.hold_to_talk(0);
    EXPECT_TRUE(editor->wait_for_line(std::string("text \"") + kText + "\"", 0, 60s)) << editor->output();
    EXPECT_TRUE(clipboard_holds(*editor, kBefore)) << editor->output();
    EXPECT_TRUE(eventually(20s, [&] { return user_.history_texts() == std::vector<std::string>{kText}; }));
    EXPECT_EQ(occurrences(user_.app().output(), "Capture started"), 1u);
    // The editor kept the focus throughout.
    EXPECT_EQ(editor->output().find("unfocus"), std::string::npos) << editor->output();
}

// Voxtera started at login, before anything asked for the portal: its request starts the portal
// (about a second on an idle machine, several under load), and the route is the portal's, not
// the X11 keys that reach no native window.
TEST_F(GnomeRealPortal, APortalStartedColdByTheApplicationIsWaitedFor) {
    start_app(true);
    allow_remote_interaction(1);
    wait_for_settings_window();
    auto editor = open_editor();
    user_.hold_to_talk(0);
    EXPECT_TRUE(editor->wait_for_line(std::string("text \"") + kText + "\"", 0, 60s)) << editor->output();
}

// GNOME's backend restarts mid-session (an update, a crash): the portal keeps the application's
// session open and says nothing, but the backend that held it is gone. The application notices,
// opens a new session (GNOME 43 asks again: it remembers no consent) and the next dictation is
// pasted once the user allows it; until then a dictation keeps its text on the clipboard and
// says so.
TEST_F(GnomeRealPortal, ABackendRestartedMidSessionIsNoticedAndTheNextDictationIsPasted) {
    start_app();
    allow_remote_interaction(1);
    wait_for_settings_window();
    auto editor = open_editor();
    user_.hold_to_talk(0);
    ASSERT_TRUE(editor->wait_for_line(std::string("text \"") + kText + "\"", 0, 60s)) << editor->output();
    ASSERT_TRUE(clipboard_holds(*editor, kBefore)) << editor->output();

    // The backend goes, and comes back as a new owner of its name.
    const auto backend = bus_->owner_pid(kGnomeBackendName);
    ASSERT_TRUE(backend);
    ASSERT_EQ(::kill(*backend, SIGTERM), 0);
    ASSERT_TRUE(eventually(30s, [&] {
        std::this_thread::sleep_for(100ms);
        return bus_->owner_pid(kGnomeBackendName) != backend;
    }));
    ASSERT_TRUE(bus_->start_service(kGnomeBackendName)) << bus_->log();

    allow_remote_interaction(2);
    user_.hold_to_talk(1);
    EXPECT_TRUE(editor->wait_for_line(std::string("text \"") + kText + kText + "\"", 0, 60s)) << editor->output();
    EXPECT_TRUE(clipboard_holds(*editor, kBefore)) << editor->output();
    EXPECT_TRUE(eventually(20s, [&] { return user_.history_texts() == std::vector<std::string>{kText, kText}; }));
}

namespace {

// KDE Plasma 5.27 as Debian 12 has it: KWin (headless) with its shortcut service, the real portal
// with only KDE's backend, all on one session bus. The application's windows are on the test
// services' X server.
class KdeRealPortal : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE(!env_or_empty("PULSE_SERVER").empty(), "PulseAudio");
        REQUIRE(!env_or_empty("DISPLAY").empty(), "an X server");
        REQUIRE(HeadlessKwin::available() && testutil::have_tool("gdbus"), "kwin_wayland and gdbus");
        REQUIRE(real_portal_installed(kKdeBackend), "xdg-desktop-portal and xdg-desktop-portal-kde");
        ASSERT_EQ(user_.problem(), "");
        bus_ = std::make_unique<DesktopBus>(dir_.path() / "bus");
        add_real_portal(*bus_, dir_.path(), "kde.portal", kKdeBackendName, kKdeBackend);
        ASSERT_FALSE(bus_->start().empty()) << bus_->log();
        kwin_ = std::make_unique<HeadlessKwin>(dir_.path(), bus_->address());
        ASSERT_FALSE(kwin_->socket().empty()) << kwin_->log() << bus_->log();
        ASSERT_TRUE(bus_->set_activation_environment({{"WAYLAND_DISPLAY", kwin_->socket()},
                                                      {"XDG_CONFIG_HOME", (dir_.path() / "services-config").string()},
                                                      {"XDG_CURRENT_DESKTOP", "KDE"},
                                                      {"QT_QPA_PLATFORM", "wayland"},
                                                      {"XDG_RUNTIME_DIR", kwin_->runtime_dir()}}));
    }

    void TearDown() override {
        if (HasFailure()) {
            ADD_FAILURE() << "the application said:\n"
                          << (started_ ? user_.app().output() : std::string("(not started)")) << "\nthe bus said:\n"
                          << (bus_ ? bus_->log() : "") << "\nKWin said:\n"
                          << (kwin_ ? kwin_->log() : "");
        }
        if (started_) user_.quit();
    }

    void start_app(const std::string& hotkey) {
        // The portal runs from the start of a Plasma session.
        ASSERT_TRUE(bus_->start_service("org.freedesktop.portal.Desktop")) << bus_->log();
        user_.write_config(hotkey, config::HotkeyMode::Hold);
        user_.start({{"WAYLAND_DISPLAY", kwin_->socket()},
                     {"XDG_SESSION_TYPE", "wayland"},
                     {"XDG_CURRENT_DESKTOP", "KDE"},
                     {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}});
        started_ = true;
        ASSERT_TRUE(user_.app().wait_for_line("[voxtera] Desktop session wayland:", 90s)) << user_.app().output();
        EXPECT_NE(user_.app().output().find("hotkey via portal-global-shortcuts"), std::string::npos)
            << user_.app().output();
    }

    // KDE's shortcut service names the application's group after the application's id (which
    // the portal reads from the systemd unit the program runs in, if any) and the session's
    // token: its object path, empty while there is none.
    std::string group() const {
        const std::string all =
            bus_->call("org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel.allComponents");
        const auto end = all.find("voxtera_dictation'");
        if (end == std::string::npos) return {};
        const auto begin = all.rfind('\'', end);
        return all.substr(begin + 1, end + std::string("voxtera_dictation").size() - begin - 1);
    }
    // The shortcuts that the service holds in the group.
    std::string registered() const {
        return bus_->call("org.kde.kglobalaccel", group(), "org.kde.kglobalaccel.Component.allShortcutInfos");
    }

    testutil::TempDir dir_;
    std::unique_ptr<DesktopBus> bus_;
    std::unique_ptr<HeadlessKwin> kwin_;
    DesktopUser user_;
    bool started_ = false;
};

// Ctrl+Alt+D as Qt writes a key sequence (Ctrl | Alt | D).
constexpr const char* kCtrlAltD = "201326660";

}  // namespace

// The shortcut reaches KDE's shortcut service with the user's key, at the first start and again
// at the next one (the same group, so the key the user may have changed in the system settings
// stays with it), and the shortcut's activation reaches the application.
TEST_F(KdeRealPortal, TheHotkeyIsRegisteredWithKdesShortcutServiceAndItsActivationStartsADictation) {
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first start" : "next start");
        start_app("Ctrl + Alt + D");
        ASSERT_TRUE(user_.app().wait_for_line("bound through the desktop portal as `Ctrl+Alt+D`", 90s))
            << user_.app().output();
        const std::string held = registered();
        EXPECT_NE(held.find("'dictation'"), std::string::npos) << held;
        EXPECT_NE(held.find(std::string("[") + kCtrlAltD + "]"), std::string::npos) << held;
        // KWin calls the group's shortcut when the user presses its keys (the headless KWin has no
        // keyboard to press them on).
        EXPECT_NE(
            bus_->call("org.kde.kglobalaccel", group(), "org.kde.kglobalaccel.Component.invokeShortcut", "dictation"),
            "");
        EXPECT_TRUE(user_.app().wait_for_line("Capture started", 60s)) << user_.app().output();
        user_.quit();
        started_ = false;
    }
}

// A hotkey KDE gives no key (a lone modifier, which a global shortcut cannot be): the
// application does not count it as bound, and tells the user the other way.
TEST_F(KdeRealPortal, AShortcutWithoutAKeyIsNotCountedAsBoundAndTheUserIsToldTheOtherWay) {
    start_app("Right Alt");
    ASSERT_TRUE(user_.app().wait_for_line("through the desktop portal: not bound", 90s)) << user_.app().output();
    EXPECT_EQ(user_.app().output().find("bound through the desktop portal as"), std::string::npos)
        << user_.app().output();
    EXPECT_NE(user_.app().output().find("voxtera_hotkey toggle"), std::string::npos) << user_.app().output();
}
