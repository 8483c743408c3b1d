// The running application on an X server whose keyboard is not the XTEST device: a nested Xephyr
// shown on a private Xvfb. The user's keys are sent to the Xephyr window (through the outer
// server's XTEST) and come out of the nested server's own keyboard, as a person's keys come out
// of theirs, while the application posts its Ctrl+V through the nested server's XTEST device.
// Keys the user holds on past a paste must leave nothing down on that device: the next dictation
// pastes, and what the user types afterwards comes out as typed.
#include "app_process.hpp"

#include <voxtera/config.hpp>
#include <voxtera/history.hpp>
#include <voxtera/stt/parakeet.hpp>

#include "pipe_microphone.hpp"
#include "private_xvfb.hpp"
#include "temp_dir.hpp"
#include "test_env.hpp"
#include "tone_wav.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

// Last: Xlib's macros would break the headers above.
#include "paste_target.hpp"
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#undef Status

namespace {

using namespace voxtera;
using namespace voxtera::desktop::shelltest;
using namespace std::chrono_literals;
using testutil::eventually;

const std::string kPhrase = "Olá mundo capítulo 3";

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The user's hands: keys sent to the Xephyr window on the outer server, at a person's pace.
struct Hands {
    std::string outer;
    void keys(const std::string& action, const std::vector<std::string>& names, bool reverse = false) const {
        std::vector<std::string> order = names;
        if (reverse) std::reverse(order.begin(), order.end());
        for (const auto& k : order) {
            const std::string cmd = "DISPLAY=" + outer + " xdotool " + action + " " + k;
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
            std::this_thread::sleep_for(90ms);
        }
    }
    void down(const std::vector<std::string>& names) const { keys("keydown", names); }
    void up(const std::vector<std::string>& names) const { keys("keyup", names, true); }
    void tap(const std::vector<std::string>& names) const {
        down(names);
        std::this_thread::sleep_for(80ms);
        up(names);
    }
};

// The keys down on the nested server's XTEST devices, and on its keyboard as applications see it.
struct KeysDown {
    std::vector<int> on_xtest;
    std::vector<int> seen;
};
KeysDown keys_down(const std::string& display) {
    KeysDown found;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return {{-1}, {-1}};
    char seen[32];
    XQueryKeymap(d, seen);
    for (int c = 8; c < 256; ++c) {
        if (seen[c / 8] & (1 << (c % 8))) found.seen.push_back(c);
    }
    const Atom xtest = XInternAtom(d, "XTEST Device", True);
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
    for (int i = 0; i < count && xtest != None; ++i) {
        if (devices[i].use != XISlaveKeyboard) continue;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const bool is_xtest = XIGetProperty(d, devices[i].deviceid, xtest, 0, 1, False, AnyPropertyType, &type,
                                            &format, &items, &after, &data) == Success &&
                              type != None && items > 0 && data != nullptr && data[0] != 0;
        if (data) XFree(data);
        if (!is_xtest) continue;
        XDevice* dev = XOpenDevice(d, static_cast<XID>(devices[i].deviceid));
        if (!dev) continue;
        if (XDeviceState* state = XQueryDeviceState(d, dev)) {
            auto* cls = state->data;
            for (int c = 0; c < state->num_classes; ++c) {
                if (cls->c_class == KeyClass) {
                    const auto* k = reinterpret_cast<const XKeyState*>(cls);
                    for (int code = 8; code < 256; ++code) {
                        if (k->keys[code / 8] & (1 << (code % 8))) found.on_xtest.push_back(code);
                    }
                }
                cls = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(cls) + cls->length);
            }
            XFreeDeviceState(state);
        }
        XCloseDevice(d, dev);
    }
    if (devices) XIFreeDeviceInfo(devices);
    XCloseDisplay(d);
    return found;
}

struct User {
    explicit User(const config::Config& c) {
        folders.root = dir.path();
        folders.create();
        std::filesystem::create_directories(folders.app_files());
        auto text = config::serialize_config(c);
        EXPECT_TRUE(text) << text.error();
        std::ofstream(folders.app_files() / "config.toml") << text.value();
    }
    std::size_t history_size() const {
        std::size_t n = 0;
        std::ifstream in(folders.app_files() / "history.jsonl");
        for (std::string line; std::getline(in, line);) {
            history::HistoryEntry e;
            if (history::parse_entry(line, e)) ++n;
        }
        return n;
    }
    testutil::TempDir dir;
    UserFolders folders;
};

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(NestedKeyboard, KeysHeldPastAPasteLeaveTheNextDictationAndTheTypingIntact) {
    const bool present = std::getenv("PULSE_SERVER") && testutil::have_tool("pactl") &&
                         testutil::have_tool("xdotool") && testutil::have_tool("Xephyr") &&
                         testutil::have_tool("Xvfb");
    if (!present) {
        if (testutil::services_required()) FAIL() << "needs PulseAudio, Xvfb, Xephyr and xdotool";
        GTEST_SKIP() << "run under scripts/with-test-services.sh (Xephyr: scripts/packages/x11.txt)";
    }
    testutil::PrivateXvfb outer(true, "1024x768x24");
    ASSERT_FALSE(outer.display().empty());
    testutil::PrivateXephyr nested(outer.display(), "800x600");
    ASSERT_FALSE(nested.display().empty()) << "Xephyr did not start";
    // The user's keys go to the Xephyr window: the pointer rests on it and it has the focus.
    ASSERT_EQ(std::system(("DISPLAY=" + outer.display() +
                           " xdotool mousemove 400 300 search --sync --class Xephyr windowfocus >/dev/null 2>&1")
                              .c_str()),
              0);
    // A key held on the outer server must not repeat there: Xephyr would pass each repeat on as a
    // release and a new press. The nested server repeats a held key itself, as a keyboard's
    // server does.
    ASSERT_EQ(std::system(("xset -display " + outer.display() + " r off").c_str()), 0);
    // The window that takes the pastes lives on the nested server.
    ::setenv("DISPLAY", nested.display().c_str(), 1);
    const Hands hands{outer.display()};

    testutil::TempDir mic_dir;
    testutil::PipeMicrophone mic(mic_dir.path(), 16000);
    ASSERT_TRUE(mic.ok()) << mic.error();

    // How each case starts and stops its first dictation; the keys in `held_past` are held on past
    // the stop, through the paste, for `linger` (in toggle mode, the stop chord's modifiers). The
    // two dictations after it are plain.
    struct Case {
        std::string name;
        std::string hotkey;
        config::HotkeyMode mode;
        std::vector<std::string> hotkey_keys;
        std::string ready_line;
        std::vector<std::string> held_past;
        std::chrono::milliseconds linger;
    };
    const std::string polling = "uses key-state polling";
    const Case cases[] = {
        {"Left Ctrl held past the paste", "Right Alt", config::HotkeyMode::Hold, {"Alt_R"}, polling, {"Control_L"},
         1500ms},
        {"Ctrl+Shift+K toggle held long on the stop chord",
         "Ctrl + Shift + K",
         config::HotkeyMode::Toggle,
         {"Control_L", "Shift_L", "k"},
         "Registered global hotkey",
         {"Control_L", "Shift_L"},
         1500ms},
        {"Super and AltGr held past the paste",
         "Right Alt",
         config::HotkeyMode::Hold,
         {"Alt_R"},
         polling,
         {"Super_L", "ISO_Level3_Shift"},
         1500ms},
        {"a quick tap", "Right Alt", config::HotkeyMode::Toggle, {"Alt_R"}, polling, {}, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::Config cfg = config::default_config();
        cfg.mic_device = mic.name();
        cfg.macos_onboarding_completed = true;
        cfg.hotkey = c.hotkey;
        cfg.hotkey_mode = c.mode;
        User user(cfg);
        AppProcess app(desktop_executable(), user.folders,
                       {{"DISPLAY", nested.display()},
                        {stt::parakeet::kModelDirEnv, testutil::synthetic_model_dir("tone").string()}});
        ASSERT_TRUE(app.wait_for_line(c.ready_line)) << app.output();
        // Past the settings window's reveal, which shows it once more.
        ASSERT_TRUE(eventually(30s, [] {
            return !trimmed(testutil::run_command("xdotool search --onlyvisible --classname "
                                                  "'^com\\.quorvandel\\.voxtera$' 2>/dev/null | head -n1"))
                        .empty();
        }));
        std::this_thread::sleep_for(3s);
        testutil::PasteTarget target;
        ASSERT_TRUE(target.ok());

        const bool toggle = c.mode == config::HotkeyMode::Toggle;
        auto speak = [&](std::size_t n) {
            ASSERT_TRUE(eventually(30s, [&] { return occurrences(app.output(), "Capture started") >= n; }))
                << app.output();
            ASSERT_TRUE(mic.play_within(testutil::four_tone_samples(), 20s)) << app.output();
            std::this_thread::sleep_for(800ms);  // the stream delivers what the source read
        };
        auto dictate = [&](std::size_t n, bool hold_on) {
            if (toggle) {
                hands.tap(c.hotkey_keys);
                speak(n);
                if (hold_on) {
                    // The stop chord held long: its letter goes up, its modifiers stay down
                    // through the paste. (The letter held on would keep the keyboard grabbed by
                    // the shortcut, and the paste with it.)
                    hands.down(c.hotkey_keys);
                    std::this_thread::sleep_for(300ms);
                    std::vector<std::string> letter;
                    for (const auto& k : c.hotkey_keys) {
                        if (std::find(c.held_past.begin(), c.held_past.end(), k) == c.held_past.end()) {
                            letter.push_back(k);
                        }
                    }
                    hands.up(letter);
                    std::this_thread::sleep_for(c.linger);
                    hands.up(c.held_past);
                } else {
                    hands.tap(c.hotkey_keys);
                }
            } else {
                hands.down(c.hotkey_keys);
                speak(n);
                if (hold_on) hands.down(c.held_past);
                hands.up(c.hotkey_keys);
                if (hold_on) {
                    std::this_thread::sleep_for(c.linger);
                    hands.up(c.held_past);
                }
            }
        };

        dictate(1, c.linger > 0ms);
        EXPECT_EQ(target.next_paste(30s), kPhrase) << app.output();
        ASSERT_TRUE(eventually(10s, [&] { return user.history_size() == 1; })) << app.output();
        for (std::size_t n = 2; n <= 3; ++n) {
            std::this_thread::sleep_for(300ms);
            dictate(n, false);
            EXPECT_EQ(target.next_paste(30s), kPhrase) << "dictation " << n << "\n" << app.output();
            ASSERT_TRUE(eventually(10s, [&] { return user.history_size() == n; })) << app.output();
        }
        hands.tap({"a"});
        EXPECT_TRUE(eventually(5s, [&] { return target.typed() == "a"; })) << "typed: " << target.typed();
        EXPECT_EQ(target.next_paste(300ms), std::nullopt);

        // Nothing is left down, on the XTEST device or anywhere else.
        const KeysDown left = keys_down(nested.display());
        EXPECT_EQ(left.on_xtest, std::vector<int>{});
        EXPECT_EQ(left.seen, std::vector<int>{});

        app.send_signal(SIGTERM);
        EXPECT_EQ(app.wait_exit(), 0) << app.output();
    }
}
