// The paste keystroke while the user still holds keys (a hotkey tapped a moment ago, a Shift held
// on): the focused window must get Ctrl+V alone, and the keyboard must end as the user leaves it.
// On an X server of its own; xdotool plays the user's keyboard.

#include "voxtera/paste.hpp"
#include "voxtera/paste/x11.hpp"

#include "clipboard_tools.hpp"
#include "private_xvfb.hpp"
#include "status.hpp"
#include "test_env.hpp"
// After the headers above: Xlib defines macros such as Status.
#include "paste_target.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#undef Status

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace voxtera::paste;
using namespace std::chrono_literals;
namespace testutil = voxtera::testutil;
using testutil::error_of;

namespace {

[[maybe_unused]] auto* const g_display =
    ::testing::AddGlobalTestEnvironment(new testutil::PrivateDisplayEnvironment(false));

void xdotool(const std::string& args) {
    const std::string cmd = "xdotool " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

bool any_key_down() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return true;
    char keys[32];
    XQueryKeymap(d, keys);
    XCloseDisplay(d);
    return std::any_of(std::begin(keys), std::end(keys), [](char k) { return k != 0; });
}

}  // namespace

TEST(PasteWithHeldKeys, TheWindowGetsCtrlVAlone) {
    VOXTERA_REQUIRE_X_CLIPBOARD();
    if (!testutil::have_tool("xdotool")) {
        if (testutil::services_required()) FAIL() << "xdotool is missing";
        GTEST_SKIP() << "xdotool is missing (scripts/packages/x11.txt)";
    }
    struct Case {
        std::string name;
        std::vector<std::string> held;                  // pressed before the paste, in order
        std::optional<std::chrono::milliseconds> hold;  // let go this long after the paste began; never
    };
    const Case cases[] = {
        {"Right Alt tapped a moment ago", {"Alt_R"}, 80ms},
        {"the keys of Ctrl+Shift+K", {"Control_L", "Shift_L", "k"}, 80ms},
        {"Super and AltGr", {"Super_L", "ISO_Level3_Shift"}, 300ms},
        {"Shift held on past the wait", {"Shift_L"}, std::nullopt},
        {"Right Alt held on past the wait", {"Alt_R"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::xclip_set("what the user copied");
        testutil::PasteTarget target;
        ASSERT_TRUE(target.ok());
        x11::Limits limits;
        limits.modifier_wait = 400ms;
        Paster paster(std::make_shared<x11::X11Backend>("", limits));
        for (const auto& k : c.held) xdotool("keydown " + k);
        std::thread user;
        if (c.hold) {
            user = std::thread([&] {
                std::this_thread::sleep_for(*c.hold);
                for (auto k = c.held.rbegin(); k != c.held.rend(); ++k) xdotool("keyup " + *k);
            });
        }
        EXPECT_EQ(error_of(paster.paste_text("texto ditado")), std::nullopt);
        EXPECT_EQ(target.next_paste(), "texto ditado");
        if (user.joinable()) user.join();
        for (auto k = c.held.rbegin(); k != c.held.rend(); ++k) xdotool("keyup " + *k);
        // Nothing else reached the window, and no key is left down.
        EXPECT_EQ(target.next_paste(300ms), std::nullopt);
        EXPECT_FALSE(any_key_down());
        EXPECT_TRUE(
            testutil::eventually(5s, [] { return testutil::xclip_get("UTF8_STRING") == "what the user copied"; }));
    }
    testutil::release_clipboard();
}
