// The paste keystroke on keyboard layouts with and without a Latin "v", into a real GTK text
// field, each layout on an X server of its own (setxkbmap changes the whole server).

#include "voxtera/paste.hpp"
#include "voxtera/paste/x11.hpp"

#include "clipboard_tools.hpp"
#include "private_xvfb.hpp"
#include "status.hpp"
#include "test_env.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#undef Status

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace voxtera::paste;
using namespace std::chrono_literals;
namespace testutil = voxtera::testutil;
using testutil::error_of;

namespace {

using voxtera::testutil::eventually;

struct KeyboardState {
    std::vector<KeySym> mapping;  // every key code's symbols
    bool any_key_down = false;
};

KeyboardState keyboard_of(const std::string& display) {
    KeyboardState state;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return state;
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    if (syms) {
        state.mapping.assign(syms, syms + static_cast<std::ptrdiff_t>(max - min + 1) * per);
        XFree(syms);
    }
    char keys[32];
    XQueryKeymap(d, keys);
    state.any_key_down = std::any_of(std::begin(keys), std::end(keys), [](char k) { return k != 0; });
    XCloseDisplay(d);
    return state;
}

}  // namespace

TEST(PasteLayouts, CtrlVReachesAGtkTextFieldOnEveryLayout) {
    if (!testutil::have_tool("Xvfb") || !testutil::have_tool("xclip") || !testutil::have_tool("setxkbmap") ||
        !testutil::have_gtk_python()) {
        if (testutil::services_required()) FAIL() << "Xvfb, xclip, setxkbmap or python3-gi is missing";
        GTEST_SKIP() << "Xvfb, xclip, setxkbmap or python3-gi is missing (scripts/packages/x11.txt)";
    }
    const std::string text = "привет, mundo";
    // "ru" and "gr" have no Latin letters at all; "us,ru" has them in its first group.
    for (const std::string layout : {"us", "ru", "gr", "us,ru"}) {
        SCOPED_TRACE(layout);
        testutil::PrivateXvfb server;
        const std::string& display = server.display();
        ASSERT_FALSE(display.empty()) << "could not start Xvfb";
        ASSERT_EQ(std::system(("setxkbmap -display " + display + " " + layout).c_str()), 0);
        const KeyboardState before = keyboard_of(display);
        ASSERT_FALSE(before.mapping.empty());
        testutil::xclip_set("what the user copied", "UTF8_STRING", display);

        testutil::GtkApp field({"entry"}, display);
        ASSERT_TRUE(field.ready());
        Paster paster(std::make_shared<x11::X11Backend>(display));
        ASSERT_EQ(error_of(paster.paste_text(text)), std::nullopt);
        // The field prints its text (as JSON) after every change.
        std::optional<std::string> line;
        while ((line = field.next_line(10s)) && *line != "\"" + text + "\"") {}
        EXPECT_TRUE(line.has_value()) << "the text did not arrive in the field";
        // Every key pressed was released.
        EXPECT_FALSE(keyboard_of(display).any_key_down);
        // After the restore: the user's clipboard, and the keyboard as it was.
        EXPECT_TRUE(testutil::eventually(
            10s, [&] { return testutil::xclip_get("UTF8_STRING", display) == "what the user copied"; }));
        EXPECT_TRUE(testutil::eventually(5s, [&] { return keyboard_of(display).mapping == before.mapping; }));
    }
}
