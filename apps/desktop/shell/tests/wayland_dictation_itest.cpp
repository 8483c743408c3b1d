// A dictation into a native Wayland window through the real executable, on the test services'
// headless sway: the application's windows on sway's Xwayland, the test sound server's pipe
// source as the microphone, the speech engine's synthetic tone model, and the hotkey as a
// compositor binding runs it (`voxtera_hotkey press|release`, the forwarding program, from
// separate launches; `voxtera_desktop --hotkey ...` once, which does the same).
// The window that receives the dictation is a native application of our own that pastes as
// applications do and owns the clipboard before the dictation.
#include "app_process.hpp"
#include "native_window.hpp"

#include <voxtera/config.hpp>
#include <voxtera/history.hpp>
#include <voxtera/stt/parakeet.hpp>

#include "pipe_microphone.hpp"
#include "temp_dir.hpp"
#include "test_env.hpp"
#include "tone_wav.hpp"
#include "toolkit_field.hpp"
#include "user_keyboard.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using voxtera::testutil::eventually;

using namespace voxtera;
using namespace voxtera::desktop::shelltest;
using namespace std::chrono_literals;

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

struct User {
    explicit User(const config::Config& c) {
        folders.root = dir.path();
        folders.create();
        std::filesystem::create_directories(folders.app_files());
        auto text = config::serialize_config(c);
        EXPECT_TRUE(text) << text.error();
        std::ofstream(folders.app_files() / "config.toml") << text.value();
    }
    std::vector<std::string> history_texts() const {
        std::vector<std::string> texts;
        std::ifstream in(folders.app_files() / "history.jsonl");
        for (std::string line; std::getline(in, line);) {
            history::HistoryEntry e;
            if (history::parse_entry(line, e)) texts.push_back(e.text);
        }
        return texts;
    }
    testutil::TempDir dir;
    UserFolders folders;
};

// A launch of the forwarding program as the compositor's binding runs it (or of the executable
// with --hotkey); its exit status.
int forward(const User& user, const std::string& word, bool executable = false) {
    AppProcess p(executable ? desktop_executable() : std::filesystem::path(VOXTERA_HOTKEY_FORWARDER), user.folders, {},
                 std::nullopt,
                 executable ? std::vector<std::string>{"--hotkey", word} : std::vector<std::string>{word});
    const std::string out = p.output_at_end();
    EXPECT_EQ(out, "") << word;
    return p.wait_exit(0ms).value_or(-1);
}

}  // namespace

TEST(WaylandDictation, TheCompositorsBindingDictatesIntoANativeWindowAndTheClipboardComesBack) {
    const std::string wayland = env_or_empty("VOXTERA_TEST_WAYLAND_DISPLAY");
    const std::string xwayland = env_or_empty("VOXTERA_TEST_WAYLAND_X_DISPLAY");
    REQUIRE(!wayland.empty() && !xwayland.empty() && !env_or_empty("PULSE_SERVER").empty() &&
                !env_or_empty("DBUS_SESSION_BUS_ADDRESS").empty(),
            "the test services' sway with Xwayland, PulseAudio and D-Bus");
    testutil::TempDir mic_dir;
    testutil::PipeMicrophone mic(mic_dir.path(), 16000);
    ASSERT_TRUE(mic.ok()) << mic.error();
    config::Config c = config::default_config();
    c.mic_device = mic.name();
    c.macos_onboarding_completed = true;
    // The indicator shows while the user dictates (as it does by default) without taking the
    // keyboard focus from their window.
    ASSERT_TRUE(c.show_dictation_indicator);
    User user(c);

    AppProcess app(desktop_executable(), user.folders,
                   {{"WAYLAND_DISPLAY", wayland},
                    {"XDG_SESSION_TYPE", "wayland"},
                    {"DISPLAY", xwayland},
                    {stt::parakeet::kModelDirEnv, testutil::synthetic_model_dir("tone").string()}});
    ASSERT_TRUE(app.wait_for_line("[voxtera] Desktop session wayland:", 60s)) << app.output();
    const std::string routes = app.output();
    ASSERT_NE(routes.find("paste via virtual-keyboard"), std::string::npos) << routes;
    ASSERT_NE(routes.find("hotkey via compositor-binding"), std::string::npos) << routes;
    // The settings window shows up on Xwayland and takes the focus; past its reveal, which shows
    // it once more, the user's native window takes the focus from it.
    const std::string swaysock = env_or_empty("VOXTERA_TEST_SWAYSOCK");
    std::string tree;
    ASSERT_TRUE(eventually(60s, [&] {
        tree = testutil::run_command("swaymsg -s '" + swaysock + "' -t get_tree 2>&1");
        return tree.find("\"instance\": \"com.quorvandel.voxtera\"") != std::string::npos;
    })) << tree;
    std::this_thread::sleep_for(3s);

    // The user's native application has the focus and owns the clipboard.
    NativeApp native(wayland);
    ASSERT_TRUE(native.wait_for_line("focus")) << native.output();
    native.command("own conteúdo anterior");
    ASSERT_TRUE(native.wait_for_line("owned")) << native.output();

    EXPECT_EQ(forward(user, "press"), 0);
    ASSERT_TRUE(app.wait_for_line("Capture started")) << app.output();
    // The indicator shows on Xwayland, left out of the window manager's hands.
    std::string indicator;
    EXPECT_TRUE(eventually(20s, [&] {
        indicator = testutil::run_command("xwininfo -display '" + xwayland + "' -name 'Voxtera Indicator' 2>&1");
        return indicator.find("Map State: IsViewable") != std::string::npos;
    })) << indicator;
    EXPECT_NE(indicator.find("Override Redirect State: yes"), std::string::npos) << indicator;
    ASSERT_TRUE(mic.play_within(testutil::four_tone_samples(), 20s)) << app.output();
    std::this_thread::sleep_for(800ms);          // the stream delivers what the source read
    EXPECT_EQ(forward(user, "press", true), 0);  // the key repeated, through the executable
    EXPECT_EQ(forward(user, "release"), 0);

    EXPECT_TRUE(native.wait_for_line("pasted Olá mundo capítulo 3")) << native.output() << app.output();
    // The user's window kept the keyboard focus while the indicator showed above it, up to the
    // paste (which begins by taking the clipboard from it).
    const std::string seen = native.output();
    EXPECT_EQ(seen.substr(0, seen.find("cancelled\n")).find("unfocus\n"), std::string::npos) << seen;
    EXPECT_TRUE(
        eventually(10s, [&] { return user.history_texts() == std::vector<std::string>{"Olá mundo capítulo 3"}; }));

    // The user's clipboard is put back: their next Ctrl+V pastes what they had copied.
    EXPECT_TRUE(eventually(20s,
                           [&] {
                               native.command("paste");
                               return native.wait_for_line("pasted conteúdo anterior", 0, 2s);
                           }))
        << native.output() << app.output();
    const std::string log = app.output();
    std::size_t recordings = 0;
    for (auto at = log.find("Capture started"); at != std::string::npos; at = log.find("Capture started", at + 1)) {
        ++recordings;
    }
    EXPECT_EQ(recordings, 1u) << "the repeated press started nothing: " << app.output();

    app.send_signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0) << app.output();
    if (HasFailure())
        ADD_FAILURE() << "the application said:\n" << app.output() << "the window said:\n" << native.output();
}

// The same road into the windows people use: a GTK 3 text field (the toolkit that takes a paste
// shortcut only from a complete keymap) gets the dictation, with the user's keyboard (a whole US
// layout) plugged in as a desktop's is.
TEST(WaylandDictation, AGtk3FieldGetsTheDictation) {
    const std::string wayland = env_or_empty("VOXTERA_TEST_WAYLAND_DISPLAY");
    const std::string xwayland = env_or_empty("VOXTERA_TEST_WAYLAND_X_DISPLAY");
    REQUIRE(!wayland.empty() && !xwayland.empty() && !env_or_empty("PULSE_SERVER").empty() &&
                !env_or_empty("DBUS_SESSION_BUS_ADDRESS").empty(),
            "the test services' sway with Xwayland, PulseAudio and D-Bus");
    REQUIRE(testutil::have_toolkit_fields(), "python3-gi with GTK 3 and 4, and PyQt5");
    testutil::UserKeyboard keyboard(wayland, std::string("us"));
    ASSERT_TRUE(keyboard.ok()) << keyboard.error();
    testutil::TempDir mic_dir;
    testutil::PipeMicrophone mic(mic_dir.path(), 16000);
    ASSERT_TRUE(mic.ok()) << mic.error();
    config::Config c = config::default_config();
    c.mic_device = mic.name();
    c.macos_onboarding_completed = true;
    User user(c);
    AppProcess app(desktop_executable(), user.folders,
                   {{"WAYLAND_DISPLAY", wayland},
                    {"XDG_SESSION_TYPE", "wayland"},
                    {"DISPLAY", xwayland},
                    {stt::parakeet::kModelDirEnv, testutil::synthetic_model_dir("tone").string()}});
    ASSERT_TRUE(app.wait_for_line("[voxtera] Desktop session wayland:", 60s)) << app.output();
    const std::string swaysock = env_or_empty("VOXTERA_TEST_SWAYSOCK");
    ASSERT_TRUE(eventually(60s, [&] {
        return testutil::run_command("swaymsg -s '" + swaysock + "' -t get_tree 2>&1")
                   .find("\"instance\": \"com.quorvandel.voxtera\"") != std::string::npos;
    }));
    std::this_thread::sleep_for(3s);  // past the settings window's reveal

    testutil::ToolkitField field("gtk3-entry", {{"WAYLAND_DISPLAY", wayland},
                                                {"GDK_BACKEND", "wayland"},
                                                {"NO_AT_BRIDGE", "1"},
                                                {"GSETTINGS_BACKEND", "memory"}});
    ASSERT_TRUE(field.wait_for_line("focus", 60s)) << field.output();
    EXPECT_EQ(forward(user, "press"), 0);
    ASSERT_TRUE(app.wait_for_line("Capture started")) << app.output();
    ASSERT_TRUE(mic.play_within(testutil::four_tone_samples(), 20s)) << app.output();
    std::this_thread::sleep_for(800ms);  // the stream delivers what the source read
    EXPECT_EQ(forward(user, "release"), 0);
    EXPECT_TRUE(field.wait_for_line("text \"Olá mundo capítulo 3\"", 60s)) << field.output() << app.output();
    app.send_signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0) << app.output();
}
