// Global shortcuts and key state against the test X server, driven by xdotool (XTEST).
#include <framework/gtk_platform.hpp>

#include "support/gtk_fixture.hpp"

#include <X11/Xlib.h>

#include <thread>

namespace fw = voxtera::framework;
using namespace std::chrono_literals;

namespace {

// std::system returns only when xdotool has exited, so the steps of a test are sent one after
// another in the order written. A failed ASSERT leaves this helper, not the calling test, which
// goes on with the failure recorded and the command in the message.
void xdotool(const std::string& args) {
    std::string cmd = "xdotool " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

bool have_xdotool() { return std::system("command -v xdotool >/dev/null 2>&1") == 0; }

// One report from the shortcut handler. The defaulted equality lets a test compare the whole
// recorded sequence at once, so a surplus, missing or misordered edge fails it.
struct Edge {
    std::string accel;
    fw::KeyEdge edge;
    bool operator==(const Edge&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Edge;
// without it a failed comparison would not print readable edges.
void PrintTo(const Edge& e, std::ostream* os) {
    *os << e.accel << (e.edge == fw::KeyEdge::Pressed ? " pressed" : " released");
}

}  // namespace

TEST(GlobalShortcuts, PressAndReleaseWithoutAutoRepeat) {
    VOXTERA_REQUIRE_DISPLAY();
    if (!have_xdotool()) GTEST_SKIP() << "xdotool is not installed";
    fw::X11Shortcuts shortcuts;
    std::vector<Edge> edges;
    shortcuts.set_handler([&](const std::string& a, fw::KeyEdge e) { edges.push_back({a, e}); });
    ASSERT_TRUE(shortcuts.register_shortcut("control+shift+KeyK").has_value());
    EXPECT_TRUE(shortcuts.is_registered("control+shift+KeyK"));

    xdotool("keydown ctrl+shift+k");
    // The press has to be recorded before the extra keydowns are sent, so that what follows is
    // about repeats only.
    ASSERT_TRUE(fw::testing::run_until([&] { return !edges.empty(); }, 5s));
    // The key held down repeats: further presses are dropped.
    xdotool("keydown k");
    xdotool("keydown k");
    // Leaves time for a wrongly reported repeat to arrive while the key is still down.
    fw::testing::run_for(150ms);
    xdotool("keyup k");
    xdotool("keyup shift");
    xdotool("keyup ctrl");
    ASSERT_TRUE(fw::testing::run_until([&] { return edges.size() >= 2; }, 5s));
    // The wait above ends as soon as two edges are there; this one gives a third the chance to
    // show up in the exact comparison.
    fw::testing::run_for(150ms);
    EXPECT_EQ(edges, (std::vector<Edge>{{"control+shift+KeyK", fw::KeyEdge::Pressed},
                                        {"control+shift+KeyK", fw::KeyEdge::Released}}));

    // With NumLock on the shortcut still answers.
    edges.clear();
    // NumLock is a modifier bit of its own in X, and a key grab matches the modifier state
    // exactly, so a grab for Ctrl+Shift alone would not fire here. The second toggle below puts
    // the lock back for later tests.
    xdotool("key Num_Lock");
    xdotool("keydown ctrl+shift+k");
    xdotool("keyup ctrl+shift+k");
    xdotool("key Num_Lock");
    // Being an ASSERT, this also guards the two index accesses that follow.
    ASSERT_TRUE(fw::testing::run_until([&] { return edges.size() >= 2; }, 5s));
    EXPECT_EQ(edges[0].edge, fw::KeyEdge::Pressed);
    EXPECT_EQ(edges[1].edge, fw::KeyEdge::Released);

    // Unregistered: nothing arrives.
    ASSERT_TRUE(shortcuts.unregister_shortcut("control+shift+KeyK").has_value());
    edges.clear();
    xdotool("key ctrl+shift+k");
    // The absence of an event cannot be waited for, so the loop runs for a fixed time before the
    // check.
    fw::testing::run_for(200ms);
    EXPECT_TRUE(edges.empty());
    // Unregistering twice is an error: the first call already removed the name.
    EXPECT_FALSE(shortcuts.unregister_shortcut("control+shift+KeyK").has_value());
}

TEST(GlobalShortcuts, AReleaseBelongsToThePressThatStartedIt) {
    VOXTERA_REQUIRE_DISPLAY();
    if (!have_xdotool()) GTEST_SKIP() << "xdotool is not installed";
    // Two shortcuts on the same key: the release is reported for the shortcut that was pressed,
    // whichever modifier is let go first.
    fw::X11Shortcuts shortcuts;
    std::vector<Edge> edges;
    shortcuts.set_handler([&](const std::string& a, fw::KeyEdge e) { edges.push_back({a, e}); });
    ASSERT_TRUE(shortcuts.register_shortcut("control+KeyK").has_value());
    ASSERT_TRUE(shortcuts.register_shortcut("control+shift+KeyK").has_value());
    // The first two fields use xdotool's key names, the last one the framework's accelerator
    // spelling that both edges must carry.
    struct Case {
        std::string keys_down, keys_up, accel;
    } cases[] = {
        {"ctrl+shift+k", "k shift ctrl", "control+shift+KeyK"},
        {"ctrl+shift+k", "shift k ctrl", "control+shift+KeyK"},
        {"ctrl+shift+k", "shift ctrl k", "control+shift+KeyK"},
        {"ctrl+k", "k ctrl", "control+KeyK"},
        {"ctrl+k", "ctrl k", "control+KeyK"},
    };
    for (const auto& c : cases) {
        edges.clear();
        xdotool("keydown " + c.keys_down);
        std::string up = c.keys_up;
        // Sends one keyup for each word, so the order of release is fixed. With "k shift ctrl" the
        // space is found at 1, then at 7, then not at all, which makes the end 12; start becomes
        // 13 and the loop stops.
        for (size_t start = 0; start < up.size();) {
            size_t space = up.find(' ', start);
            if (space == std::string::npos) space = up.size();
            xdotool("keyup " + up.substr(start, space - start));
            start = space + 1;
        }
        ASSERT_TRUE(fw::testing::run_until([&] { return edges.size() >= 2; }, 5s)) << c.keys_down << " / " << c.keys_up;
        fw::testing::run_for(100ms);
        // When shift goes up first, ctrl and k remain down, which is the other shortcut's
        // combination; the release must still name control+shift+KeyK, and no control+KeyK press
        // may appear.
        EXPECT_EQ(edges, (std::vector<Edge>{{c.accel, fw::KeyEdge::Pressed}, {c.accel, fw::KeyEdge::Released}}))
            << c.keys_down << " / " << c.keys_up;
    }
}

TEST(GlobalShortcuts, AGrabHeldByAnotherClientIsRefused) {
    VOXTERA_REQUIRE_DISPLAY();
    // A grab conflicts only with grabs of other clients, so a second connection is enough to play
    // the other program.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    KeyCode kc = XKeysymToKeycode(other, XStringToKeysym("j"));
    // Only the plain combination is grabbed, without lock modifiers; that one overlap must be
    // enough to refuse the whole registration.
    XGrabKey(other, kc, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    // Xlib buffers requests. Without this round trip the grab might reach the server after the
    // attempt below, which would then succeed.
    XSync(other, False);

    fw::X11Shortcuts shortcuts;
    EXPECT_EQ(shortcuts.register_shortcut("control+alt+KeyJ"),
              voxtera::unexpected(std::string("the shortcut control+alt+KeyJ is already taken by another program")));
    EXPECT_FALSE(shortcuts.is_registered("control+alt+KeyJ"));
    // Nobody holds this combination; the unknown key name alone must make it fail.
    EXPECT_FALSE(shortcuts.register_shortcut("control+alt+Nope").has_value());
    // Closing the connection makes the server drop the grabs that belong to it.
    XCloseDisplay(other);
    // Once the other client is gone the grab succeeds.
    EXPECT_TRUE(shortcuts.register_shortcut("control+alt+KeyJ").has_value());
}

TEST(KeyState, ReadsThePhysicalKeysOnItsOwnConnection) {
    VOXTERA_REQUIRE_DISPLAY();
    if (!have_xdotool()) GTEST_SKIP() << "xdotool is not installed";
    fw::X11KeyStateSource source;
    std::unique_ptr<fw::KeyState> state;
    // The state is opened on another thread and read on this one. The join comes before the first
    // read, so the pointer needs no lock.
    std::thread([&] {
        auto s = source.open();
        ASSERT_TRUE(s.has_value());
        state = std::move(*s);
    }).join();
    EXPECT_FALSE(state->is_down("ControlLeft"));
    xdotool("keydown Control_L");
    EXPECT_TRUE(state->is_down("ControlLeft"));
    // The name without a side answers for the left key here, while ControlRight stays up.
    EXPECT_TRUE(state->is_down("Control"));
    EXPECT_FALSE(state->is_down("ControlRight"));
    xdotool("keydown Shift_R");
    EXPECT_TRUE(state->is_down("ShiftRight"));
    xdotool("keyup Shift_R");
    xdotool("keyup Control_L");
    EXPECT_FALSE(state->is_down("Control"));
    EXPECT_FALSE(state->is_down("ShiftRight"));
    // An unknown name reads as not pressed.
    EXPECT_FALSE(state->is_down("NoSuchKey"));
}

TEST(Accessibility, TheTestServerHasXtest) {
    VOXTERA_REQUIRE_DISPLAY();
    EXPECT_TRUE(fw::XTestProbe().is_trusted());
    // Set only after the first probe, since it redirects connections opened later; the second
    // probe is a new object and finds no server at that display.
    fw::testing::ScopedEnv no_display("DISPLAY", ":9999");
    EXPECT_FALSE(fw::XTestProbe().is_trusted());
}
