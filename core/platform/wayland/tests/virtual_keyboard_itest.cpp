// The paste keystroke through a virtual keyboard, on a real headless sway of this test program's
// own: a native window (the key logger) must get Ctrl+V alone whatever the user holds, the X11
// paste must still work on Xwayland afterwards, and a compositor that goes away must give an
// error, never a hang.

#include "voxtera/desktop_session.hpp"
#include "voxtera/paste.hpp"
#include "voxtera/paste/virtual_keyboard.hpp"
#include "voxtera/paste/wayland.hpp"
#include "voxtera/paste/x11.hpp"

#include "fake_paste.hpp"
#include "headless_mutter.hpp"
#include "key_logger_process.hpp"
#include "private_sway.hpp"
#include "status.hpp"
#include "temp_dir.hpp"
#include "test_env.hpp"
#include "toolkit_field.hpp"
#include "user_keyboard.hpp"
// After the headers above: Xlib defines macros such as Status.
#include "paste_target.hpp"
#undef Status

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace voxtera::paste;
using namespace std::chrono_literals;
namespace testutil = voxtera::testutil;
using testutil::error_of;

namespace {

// A compositor that stops answering fails the keystroke after this long here.
constexpr auto kShortTimeout = 300ms;

// One sway for the tests that only need a compositor with the focus to themselves.
class SwayEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (testutil::have_tool("sway")) sway_ = std::make_unique<testutil::PrivateSway>();
    }
    void TearDown() override { sway_.reset(); }
    static testutil::PrivateSway* sway() { return sway_.get(); }

private:
    static inline std::unique_ptr<testutil::PrivateSway> sway_;
};

[[maybe_unused]] auto* const g_sway = ::testing::AddGlobalTestEnvironment(new SwayEnvironment);

// Skips (fails in CI) when no compositor could be started.
#define VOXTERA_REQUIRE_SWAY(sway)                                                           \
    do {                                                                                     \
        if ((sway) == nullptr || (sway)->wayland_display().empty()) {                        \
            const std::string why = (sway) == nullptr ? "sway is missing" : (sway)->error(); \
            if (testutil::services_required()) FAIL() << why;                                \
            GTEST_SKIP() << why << " (scripts/packages/wayland.txt)";                        \
        }                                                                                    \
    } while (0)

// Sends Ctrl+V as the paster does; whether every step succeeded.
bool send_ctrl_v(KeySender& keys) {
    return keys.prepare() && keys.press(Key::Control) && keys.press(Key::V) && keys.release(Key::V) &&
           keys.release(Key::Control) && keys.flush();
}

// The key lines of one Ctrl+V with exactly Control held for the V; the Control key's own press
// line shows whatever was in force before it.
bool is_ctrl_v_alone(const std::vector<std::string>& keys) {
    return keys.size() == 4 && keys[0].rfind("key 29 pressed ", 0) == 0 && keys[1] == "key 47 pressed Control" &&
           keys[2] == "key 47 released Control" && keys[3] == "key 29 released Control";
}

// The modifier lines from `from` up to the Control release: only Control, or nothing.
std::vector<std::string> other_modifiers(const std::vector<std::string>& lines, std::size_t from) {
    std::vector<std::string> other;
    for (std::size_t i = from; i < lines.size() && lines[i] != "key 29 released Control"; ++i) {
        if (lines[i].rfind("mods ", 0) == 0 && lines[i] != "mods Control" && lines[i] != "mods -") {
            other.push_back(lines[i]);
        }
    }
    return other;
}

// An in-memory clipboard and the real virtual keyboard, with `after_open` run once the keyboard
// exists (to take the compositor away in the middle of a paste).
class InterruptedBackend final : public Backend {
public:
    explicit InterruptedBackend(std::string display, std::function<void()> after_open = {})
        : display_(std::move(display)), after_open_(std::move(after_open)) {}

    testutil::FakePasteBackend clipboard;

    voxtera::expected<std::unique_ptr<Clipboard>, std::string> open_clipboard() override {
        return clipboard.open_clipboard();
    }
    voxtera::expected<std::unique_ptr<KeySender>, std::string> open_key_sender() override {
        auto opened = wayland::VirtualKeyboardSender::open(display_, kShortTimeout);
        if (!opened) return voxtera::unexpected(opened.error());
        if (after_open_) after_open_();
        return std::unique_ptr<KeySender>(std::move(opened.value()));
    }
    std::string key_sender_name() const override { return wayland::kVirtualKeyboardName; }
    voxtera::expected<void, std::string> hand_over_clipboard(std::chrono::milliseconds limit) override {
        return clipboard.hand_over_clipboard(limit);
    }

private:
    std::string display_;
    std::function<void()> after_open_;
};

}  // namespace

namespace {

// The complete keymap of `layout`, as xkbcommon writes it (what a seat gives its clients).
std::string layout_keymap(const std::string& layout) {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    const xkb_rule_names names{"evdev", "pc105", layout.c_str(), "", ""};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    std::string text;
    if (keymap != nullptr) {
        char* written = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
        text = written;
        free(written);
        xkb_keymap_unref(keymap);
    }
    xkb_context_unref(context);
    return text;
}

// The keysym the uploaded keymap gives `evdev_key` in `layout` at the first level.
xkb_keysym_t keysym_of(const std::string& keymap_text, std::uint32_t evdev_key, std::uint32_t layout) {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    xkb_keymap* keymap = xkb_keymap_new_from_string(context, keymap_text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                    XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_keysym_t sym = XKB_KEY_NoSymbol;
    if (keymap != nullptr) {
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(keymap, evdev_key + 8, layout, 0, &syms) == 1) sym = syms[0];
        xkb_keymap_unref(keymap);
    }
    xkb_context_unref(context);
    return sym;
}

}  // namespace

TEST(VirtualKeyboardKeymap, IsCompleteWithControlAndAKeyForV) {
    struct Case {
        std::string name;
        std::string seat;                    // the seat's keymap ("" = none)
        std::string default_layout;          // the session's names (XKB_DEFAULT_LAYOUT)
        std::string has;                     // a keysym name the uploaded keymap holds (it is the whole layout)
        std::optional<std::uint32_t> v_key;  // where "v" is expected, when it is a key of the layout
        std::uint32_t layout;
    };
    const Case cases[] = {
        {"the seat's US keymap", layout_keymap("us"), "de", "semicolon", testutil::kKeyV, 0},
        {"the seat's German keymap", layout_keymap("de"), "us", "odiaeresis", testutil::kKeyV, 0},
        {"the seat's Russian keymap: a key of its own for v", layout_keymap("ru"), "us", "Cyrillic_em", {}, 0},
        {"the seat's Russian and US keymap: v in the second layout", layout_keymap("ru,us"), "de", "Cyrillic_em",
         testutil::kKeyV, 1},
        {"no keymap from the seat: the session's default", "", "de", "odiaeresis", testutil::kKeyV, 0},
        {"no keymap from the seat, a Russian session", "", "ru", "Cyrillic_em", {}, 0},
        {"a keymap that does not compile: the session's default", "xkb_keymap { nonsense", "us", "semicolon",
         testutil::kKeyV, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("XKB_DEFAULT_LAYOUT", c.default_layout.c_str(), 1);
        auto keymap = wayland::paste_keymap(c.seat);
        ::unsetenv("XKB_DEFAULT_LAYOUT");
        ASSERT_TRUE(keymap.has_value()) << keymap.error();
        EXPECT_EQ(keymap->control_key, testutil::kKeyLeftCtrl);
        EXPECT_NE(keymap->control_mask, 0u);
        EXPECT_EQ(keymap->layout, c.layout);
        if (c.v_key) {
            EXPECT_EQ(keymap->v_key, *c.v_key);
        } else {
            EXPECT_GT(keymap->v_key, 0u);
            EXPECT_LE(keymap->v_key + 8, 255u) << "X clients of Xwayland must have the key too";
        }
        EXPECT_EQ(keysym_of(keymap->text, keymap->v_key, keymap->layout), XKB_KEY_v);
        EXPECT_EQ(keysym_of(keymap->text, keymap->control_key, 0), XKB_KEY_Control_L);
        EXPECT_NE(keymap->text.find(c.has), std::string::npos);
        EXPECT_NE(keymap->text.find("type \"FOUR_LEVEL\""), std::string::npos);
    }
}

TEST(VirtualKeyboardPaste, TheWindowGetsCtrlVAlone) {
    auto* sway = SwayEnvironment::sway();
    VOXTERA_REQUIRE_SWAY(sway);
    using RightAlt = testutil::UserKeyboard::RightAlt;
    struct Case {
        std::string name;
        RightAlt right_alt;
        std::vector<std::uint32_t> held;  // on the user's keyboard while the paste goes out
        std::string held_mods;            // what the window sees of them
    };
    const Case cases[] = {
        {"nothing held", RightAlt::Alt, {}, "-"},
        {"Right Alt held (Alt)", RightAlt::Alt, {testutil::kKeyRightAlt}, "Mod1"},
        {"Right Alt held (AltGr)", RightAlt::AltGr, {testutil::kKeyRightAlt}, "Mod5"},
        {"Shift and Super held", RightAlt::Alt, {testutil::kKeyLeftShift, testutil::kKeyLeftMeta}, "Shift+Mod4"},
        {"Ctrl+Shift+K of a hotkey still down",
         RightAlt::Alt,
         {testutil::kKeyLeftCtrl, testutil::kKeyLeftShift, testutil::kKeyK},
         "Shift+Control"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::UserKeyboard user(sway->wayland_display(), c.right_alt);
        ASSERT_TRUE(user.ok()) << user.error();
        testutil::KeyLoggerProcess window(sway->wayland_display());
        ASSERT_TRUE(window.started());
        ASSERT_TRUE(window.wait_focused());
        for (auto key : c.held) ASSERT_TRUE(user.press(key));
        // The window has seen every held key (their lines come in order).
        if (!c.held.empty()) {
            const std::string last = "key " + std::to_string(c.held.back()) + " pressed ";
            ASSERT_TRUE(window.wait_until([&](const auto& lines) {
                return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(last, 0) == 0; });
            }));
            ASSERT_GE(window.wait_line("mods " + c.held_mods), 0);
        }
        const std::size_t mark = window.count();

        auto keys = wayland::VirtualKeyboardSender::open(sway->wayland_display());
        ASSERT_TRUE(keys.has_value()) << keys.error();
        EXPECT_TRUE(send_ctrl_v(*keys.value())) << keys.value()->last_error();
        ASSERT_TRUE(window.wait_until([&](const auto& lines) { return testutil::key_lines(lines, mark).size() >= 4; }))
            << "lines: " << testing::PrintToString(window.lines());
        const auto lines = window.lines();
        EXPECT_TRUE(is_ctrl_v_alone(testutil::key_lines(lines, mark))) << testing::PrintToString(lines);
        EXPECT_EQ(other_modifiers(lines, mark), std::vector<std::string>{});
        EXPECT_TRUE(user.release_all());
    }
}

TEST(VirtualKeyboardPaste, PasterPastesAndRestores) {
    auto* sway = SwayEnvironment::sway();
    VOXTERA_REQUIRE_SWAY(sway);
    testutil::UserKeyboard user(sway->wayland_display());
    ASSERT_TRUE(user.ok()) << user.error();
    testutil::KeyLoggerProcess window(sway->wayland_display());
    ASSERT_TRUE(window.started());
    ASSERT_TRUE(window.wait_focused());
    ASSERT_TRUE(user.press(testutil::kKeyRightAlt));
    ASSERT_GE(window.wait_line("mods Mod1"), 0);
    const std::size_t mark = window.count();

    auto clipboard = std::make_shared<testutil::FakePasteBackend>();
    clipboard->set_text("what the user copied");
    auto scheduler = std::make_shared<testutil::FakeScheduler>();
    Paster paster(std::make_shared<wayland::VirtualKeyboardBackend>(clipboard, sway->wayland_display()), scheduler,
                  [](std::chrono::milliseconds) {});
    EXPECT_EQ(error_of(paster.paste_text("texto ditado")), std::nullopt);
    EXPECT_EQ(clipboard->text(), "texto ditado");
    ASSERT_TRUE(window.wait_until([&](const auto& lines) { return testutil::key_lines(lines, mark).size() >= 4; }));
    EXPECT_TRUE(is_ctrl_v_alone(testutil::key_lines(window.lines(), mark))) << testing::PrintToString(window.lines());
    EXPECT_EQ(other_modifiers(window.lines(), mark), std::vector<std::string>{});
    ASSERT_TRUE(scheduler->run_next());
    EXPECT_EQ(clipboard->text(), "what the user copied");
}

TEST(VirtualKeyboardPaste, ThePasteRouteOfAWlrootsSessionUsesIt) {
    auto* sway = SwayEnvironment::sway();
    VOXTERA_REQUIRE_SWAY(sway);
    ASSERT_FALSE(sway->x_display().empty());
    // The session's environment: the compositor's socket, Xwayland for the X11 clipboard.
    ::setenv("WAYLAND_DISPLAY", sway->wayland_display().c_str(), 1);
    ::setenv("DISPLAY", sway->x_display().c_str(), 1);
    testutil::UserKeyboard user(sway->wayland_display());
    ASSERT_TRUE(user.ok()) << user.error();
    testutil::KeyLoggerProcess window(sway->wayland_display());
    ASSERT_TRUE(window.wait_focused());
    const std::size_t mark = window.count();

    voxtera::desktop_session::Routes routes;
    routes.paste.kind = voxtera::desktop_session::PasteRoute::VirtualKeyboard;
    routes.clipboard.kind = voxtera::desktop_session::ClipboardRoute::X11Selections;
    Paster paster(backend_for_routes(routes), std::make_shared<testutil::FakeScheduler>());
    EXPECT_EQ(error_of(paster.paste_text("pela rota")), std::nullopt);
    ASSERT_TRUE(window.wait_until([&](const auto& lines) { return testutil::key_lines(lines, mark).size() >= 4; }));
    EXPECT_TRUE(is_ctrl_v_alone(testutil::key_lines(window.lines(), mark))) << testing::PrintToString(window.lines());
}

TEST(VirtualKeyboardPaste, ACompositorThatGoesAwayGivesAnErrorAndTheClipboardBack) {
    if (!testutil::have_tool("sway")) {
        if (testutil::services_required()) FAIL() << "sway is missing";
        GTEST_SKIP() << "sway is missing (scripts/packages/wayland.txt)";
    }
    enum class Action { Kill, Freeze };
    enum class When { BeforePaste, KeyboardMade };
    struct Case {
        std::string name;
        Action action;
        When when;
        std::string error_start;
    };
    const std::string cannot_create = std::string("Failed to create ") + wayland::kVirtualKeyboardName + ": ";
    const Case cases[] = {
        {"no compositor at all", Action::Kill, When::BeforePaste, cannot_create + "cannot connect"},
        {"compositor frozen before the paste", Action::Freeze, When::BeforePaste,
         cannot_create + "the compositor did not answer"},
        {"compositor killed once the keyboard exists", Action::Kill, When::KeyboardMade,
         "Failed to create event source"},
        {"compositor frozen once the keyboard exists", Action::Freeze, When::KeyboardMade,
         "Failed to create event source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::PrivateSway sway;
        ASSERT_FALSE(sway.wayland_display().empty()) << sway.error();
        const std::string display = sway.wayland_display();
        auto act = [&] {
            if (c.action == Action::Kill) {
                sway.kill();
            } else {
                sway.pause();
            }
        };
        if (c.when == When::BeforePaste) act();
        auto backend = std::make_shared<InterruptedBackend>(
            display, c.when == When::KeyboardMade ? std::function<void()>(act) : std::function<void()>());
        backend->clipboard.set_text("what the user copied");
        auto scheduler = std::make_shared<testutil::FakeScheduler>();
        Paster paster(backend, scheduler, [](std::chrono::milliseconds) {});
        const auto error = error_of(paster.paste_text("texto ditado"));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->rfind(c.error_start, 0), 0u) << *error;
        // Nothing was pasted: the user's content is back at once, and no restore is left to run.
        EXPECT_EQ(backend->clipboard.text(), "what the user copied");
        EXPECT_EQ(scheduler->pending(), 0u);
        sway.resume();
    }
}

TEST(VirtualKeyboardPaste, ACompositorWithoutVirtualKeyboardsIsNamedInTheError) {
    if (!testutil::HeadlessMutter::available()) {
        if (testutil::services_required()) FAIL() << "mutter is missing";
        GTEST_SKIP() << "mutter is missing (scripts/packages/wayland.txt)";
    }
    testutil::TempDir dir;
    testutil::HeadlessMutter mutter(dir.path());
    ASSERT_FALSE(mutter.socket().empty()) << mutter.log();
    auto clipboard = std::make_shared<testutil::FakePasteBackend>();
    clipboard->set_text("what the user copied");
    // A compositor just started may take long to answer on a loaded machine.
    Paster paster(std::make_shared<wayland::VirtualKeyboardBackend>(clipboard, mutter.socket(), 60s),
                  std::make_shared<testutil::FakeScheduler>(), [](std::chrono::milliseconds) {});
    EXPECT_EQ(error_of(paster.paste_text("texto ditado")),
              "Failed to create Wayland virtual keyboard: the compositor offers no virtual keyboard "
              "(zwp_virtual_keyboard_manager_v1)");
    EXPECT_EQ(clipboard->text(), "what the user copied");
}

TEST(VirtualKeyboardPaste, TheKeystrokeFailsWhenTheCompositorGoesAwayHalfWay) {
    if (!testutil::have_tool("sway")) {
        if (testutil::services_required()) FAIL() << "sway is missing";
        GTEST_SKIP() << "sway is missing (scripts/packages/wayland.txt)";
    }
    struct Case {
        std::string name;
        bool kill;  // else frozen
    };
    for (const Case& c : {Case{"killed", true}, Case{"frozen", false}}) {
        SCOPED_TRACE(c.name);
        testutil::PrivateSway sway;
        ASSERT_FALSE(sway.wayland_display().empty()) << sway.error();
        auto keys = wayland::VirtualKeyboardSender::open(sway.wayland_display(), kShortTimeout);
        ASSERT_TRUE(keys.has_value()) << keys.error();
        KeySender& k = *keys.value();
        ASSERT_TRUE(k.prepare());
        ASSERT_TRUE(k.press(Key::Control));
        if (c.kill) {
            sway.kill();
        } else {
            sway.pause();
        }
        // Whatever step notices first, the keystroke is not reported as delivered.
        const bool delivered = k.press(Key::V) && k.release(Key::V) && k.release(Key::Control) && k.flush();
        EXPECT_FALSE(delivered);
        EXPECT_FALSE(keys.value()->last_error().empty());
        sway.resume();
    }
}

TEST(VirtualKeyboardPaste, TheX11PasteStillWorksAfterIt) {
    auto* sway = SwayEnvironment::sway();
    VOXTERA_REQUIRE_SWAY(sway);
    ASSERT_FALSE(sway->x_display().empty());
    testutil::UserKeyboard user(sway->wayland_display());
    ASSERT_TRUE(user.ok()) << user.error();
    ::setenv("DISPLAY", sway->x_display().c_str(), 1);

    // An X11 key sender that looked its keys up before the Wayland paste.
    auto x11_before = x11::XTestKeySender::open(sway->x_display());
    ASSERT_TRUE(x11_before) << x11_before.error();
    ASSERT_TRUE(x11_before.value()->prepare());

    {
        testutil::KeyLoggerProcess window(sway->wayland_display());
        ASSERT_TRUE(window.wait_focused());
        const std::size_t mark = window.count();
        auto keys = wayland::VirtualKeyboardSender::open(sway->wayland_display());
        ASSERT_TRUE(keys.has_value()) << keys.error();
        ASSERT_TRUE(send_ctrl_v(*keys.value()));
        ASSERT_TRUE(window.wait_until([&](const auto& lines) { return testutil::key_lines(lines, mark).size() >= 4; }));
    }

    // An X window on Xwayland takes the focus; the X11 paste (our clipboard service and XTest)
    // reaches it, with a new key sender and with one that looked its keys up before.
    testutil::PasteTarget target;
    ASSERT_TRUE(target.ok());
    auto x11_backend = std::make_shared<x11::X11Backend>(sway->x_display());
    auto restores = std::make_shared<testutil::FakeScheduler>();  // never run: nothing to put back
    Paster paster(x11_backend, restores);
    EXPECT_EQ(error_of(paster.paste_text("depois do Wayland")), std::nullopt);
    EXPECT_EQ(target.next_paste(), "depois do Wayland");
    KeySender& before = *x11_before.value();
    EXPECT_TRUE(before.press(Key::Control) && before.press(Key::V) && before.release(Key::V) &&
                before.release(Key::Control) && before.flush());
    EXPECT_EQ(target.next_paste(), "depois do Wayland");

    // And the virtual keyboard's Ctrl+V reaches the X window too (Xwayland reads it with its own
    // keymap), then XTest again.
    Paster through_wayland(std::make_shared<wayland::VirtualKeyboardBackend>(x11_backend, sway->wayland_display()),
                           restores);
    EXPECT_EQ(error_of(through_wayland.paste_text("pelo teclado virtual")), std::nullopt);
    EXPECT_EQ(target.next_paste(), "pelo teclado virtual");
    EXPECT_EQ(error_of(paster.paste_text("de novo pelo X11")), std::nullopt);
    EXPECT_EQ(target.next_paste(), "de novo pelo X11");
}

// The text reaches the windows people use, natively on the compositor and on Xwayland, with the
// user's layout: a US one, and a Russian one (no Latin "v" anywhere). The user's keyboard (a
// virtual one with the layout's complete keymap) stays plugged in throughout, as a desktop's
// does: the seat has a keyboard, the windows get the focus, and its keymap is the seat's.
TEST(VirtualKeyboardPaste, ToolkitWindowsGetTheExactText) {
    auto* sway = SwayEnvironment::sway();
    VOXTERA_REQUIRE_SWAY(sway);
    ASSERT_FALSE(sway->x_display().empty());
    if (!testutil::have_toolkit_fields()) {
        if (testutil::services_required()) FAIL() << "python3-gi with GTK 3 and 4, or PyQt5, is missing";
        GTEST_SKIP() << "python3-gi with GTK 3 and 4, or PyQt5, is missing (scripts/packages/wayland.txt)";
    }
    ::setenv("WAYLAND_DISPLAY", sway->wayland_display().c_str(), 1);
    ::setenv("DISPLAY", sway->x_display().c_str(), 1);
    const std::map<std::string, std::string> quiet{{"NO_AT_BRIDGE", "1"}, {"GSETTINGS_BACKEND", "memory"}};
    struct Window {
        std::string kind;
        std::map<std::string, std::string> env;
    };
    const Window windows[] = {
        {"gtk3-entry", {{"GDK_BACKEND", "wayland"}}},
        {"gtk3-textview", {{"GDK_BACKEND", "wayland"}}},
        {"gtk4-entry", {{"GDK_BACKEND", "wayland"}}},
        {"qt5-lineedit", {{"QT_QPA_PLATFORM", "wayland"}}},
        {"gtk3-entry on Xwayland", {{"GDK_BACKEND", "x11"}, {"WAYLAND_DISPLAY", ""}}},
    };
    struct Layout {
        std::string layout;
        std::string text;
    };
    const Layout layouts[] = {{"us", "Olá mundo, ação nº 3 ✓"}, {"ru", "Привет, мир: ação 3"}};
    for (const auto& l : layouts) {
        testutil::UserKeyboard user(sway->wayland_display(), l.layout);
        ASSERT_TRUE(user.ok()) << user.error();
        voxtera::desktop_session::Routes routes;
        routes.paste.kind = voxtera::desktop_session::PasteRoute::VirtualKeyboard;
        routes.clipboard.kind = voxtera::desktop_session::ClipboardRoute::WlrDataControl;
        Paster paster(backend_for_routes(routes), std::make_shared<testutil::FakeScheduler>());
        for (const auto& w : windows) {
            SCOPED_TRACE(l.layout + ": " + w.kind);
            std::map<std::string, std::string> env = quiet;
            env.insert(w.env.begin(), w.env.end());
            testutil::ToolkitField field(w.kind.substr(0, w.kind.find(' ')), env);
            ASSERT_TRUE(field.started());
            ASSERT_TRUE(field.wait_for_line("focus", 60s)) << field.output();
            EXPECT_EQ(error_of(paster.paste_text(l.text)), std::nullopt);
            EXPECT_TRUE(field.wait_for_line("text \"" + l.text + "\"")) << field.output();
        }
    }
}

// The clipboard service's start waits for the compositor within its bound: a compositor that
// hangs fails the start (and the paste that asked for it) instead of hanging it.
TEST(DataControlClipboard, AFrozenCompositorFailsTheStart) {
    if (!testutil::have_tool("sway")) {
        if (testutil::services_required()) FAIL() << "sway is missing";
        GTEST_SKIP() << "sway is missing (scripts/packages/wayland.txt)";
    }
    testutil::PrivateSway sway;
    ASSERT_FALSE(sway.wayland_display().empty()) << sway.error();
    wayland::Limits limits;
    limits.conversion_timeout = kShortTimeout;
    ASSERT_TRUE(wayland::ClipboardService::start(sway.wayland_display(), limits).has_value());
    sway.pause();
    const auto started = wayland::ClipboardService::start(sway.wayland_display(), limits);
    sway.resume();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().rfind("the Wayland compositor did not answer", 0), 0u) << started.error();
}
