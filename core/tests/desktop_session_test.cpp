#include "voxtera/desktop_session.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

using namespace voxtera::desktop_session;

namespace {

struct Detected {
    const char* what;
    SessionEnv env;
    SessionKind kind;
};

class SessionDetection : public testing::TestWithParam<Detected> {};

TEST_P(SessionDetection, FromTheEnvironment) { EXPECT_EQ(detect_session(GetParam().env), GetParam().kind); }

INSTANTIATE_TEST_SUITE_P(
    Env, SessionDetection,
    testing::Values(Detected{"x11 display only", {std::nullopt, std::nullopt, ":0", std::nullopt}, SessionKind::X11},
                    Detected{"x11 session type", {std::nullopt, "x11", std::nullopt, std::nullopt}, SessionKind::X11},
                    Detected{"wayland display", {"wayland-1", std::nullopt, std::nullopt, std::nullopt}, SessionKind::Wayland},
                    // Xwayland's DISPLAY next to the compositor's socket: still a Wayland session.
                    Detected{"wayland with xwayland", {"wayland-0", "wayland", ":1", std::nullopt}, SessionKind::Wayland},
                    Detected{
                        "wayland display wins over the type", {"/run/w/wayland-0", "x11", ":0", std::nullopt}, SessionKind::Wayland},
                    Detected{"wayland type without socket name", {std::nullopt, "wayland", ":1", std::nullopt}, SessionKind::Wayland},
                    Detected{"empty wayland display is unset", {"", std::nullopt, ":0", std::nullopt}, SessionKind::X11},
                    Detected{"tty session", {std::nullopt, "tty", std::nullopt, std::nullopt}, SessionKind::Unknown},
                    Detected{"nothing", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, SessionKind::Unknown},
                    Detected{"empty display", {std::nullopt, std::nullopt, "", std::nullopt}, SessionKind::Unknown}),
    [](const auto& info) {
        std::string name = info.param.what;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// Capabilities as the probe reports them for the desktops the routes are chosen for.
Capabilities sway() {
    Capabilities c;
    c.wayland_reached = true;
    c.seat = 7;
    c.virtual_keyboard = 1;
    c.wlr_data_control = 2;
    c.xwayland = true;
    return c;
}
Capabilities kwin_527() {  // wlr data control, no virtual keyboard, both portals
    Capabilities c;
    c.wayland_reached = true;
    c.seat = 8;
    c.wlr_data_control = 2;
    c.xwayland = true;
    c.portal_global_shortcuts = 1;
    c.portal_remote_desktop = 1;
    return c;
}
Capabilities kwin_65() {  // only the standard data control
    Capabilities c = kwin_527();
    c.wlr_data_control = 0;
    c.ext_data_control = 1;
    return c;
}
Capabilities mutter_43() {  // neither; RemoteDesktop portal only; bridges the selections
    Capabilities c;
    c.wayland_reached = true;
    c.seat = 8;
    c.gtk_shell = 5;
    c.xwayland = true;
    c.portal_remote_desktop = 1;
    return c;
}
Capabilities mutter_43_without_portals() {
    Capabilities c = mutter_43();
    c.portal_remote_desktop = 0;
    return c;
}
Capabilities weston() {  // Xwayland only: no virtual keyboard, data control, bridge or portal
    Capabilities c;
    c.wayland_reached = true;
    c.seat = 8;
    c.xwayland = true;
    return c;
}
Capabilities kwin_without_data_control() {  // both portals, selections not bridged
    Capabilities c = kwin_527();
    c.wlr_data_control = 0;
    return c;
}
Capabilities both_data_controls() {
    Capabilities c = sway();
    c.ext_data_control = 1;
    return c;
}
Capabilities no_seat() {
    Capabilities c = sway();
    c.seat = 0;
    return c;
}
Capabilities silent_compositor() {
    Capabilities c;
    c.wayland_error = "the compositor did not answer within 1000 ms";
    c.xwayland = true;
    return c;
}
Capabilities nothing_at_all() {
    Capabilities c;
    c.wayland_error = "cannot connect to wayland-0: No such file or directory";
    return c;
}

struct Chosen {
    const char* what;
    SessionKind session;
    Capabilities caps;
    PasteRoute paste;
    bool paste_limited;
    ClipboardRoute clipboard;
    bool clipboard_limited;
    HotkeyRoute hotkey;
    bool hotkey_limited;
    std::size_t notices;
};

class RouteChoice : public testing::TestWithParam<Chosen> {};

TEST_P(RouteChoice, RoutesAndWhatTheUserIsTold) {
    const Chosen& c = GetParam();
    const Routes routes = choose_routes(c.session, c.caps);
    EXPECT_EQ(routes.paste.kind, c.paste) << routes.paste.reason;
    EXPECT_EQ(routes.paste.limited, c.paste_limited) << routes.paste.reason;
    EXPECT_EQ(routes.clipboard.kind, c.clipboard) << routes.clipboard.reason;
    EXPECT_EQ(routes.clipboard.limited, c.clipboard_limited) << routes.clipboard.reason;
    EXPECT_EQ(routes.hotkey.kind, c.hotkey) << routes.hotkey.reason;
    EXPECT_EQ(routes.hotkey.limited, c.hotkey_limited) << routes.hotkey.reason;
    for (const auto* reason : {&routes.paste.reason, &routes.clipboard.reason, &routes.hotkey.reason}) {
        EXPECT_FALSE(reason->empty());
    }
    EXPECT_EQ(user_notices(c.session, routes).size(), c.notices);
    // Pure: asked again, the same answer.
    EXPECT_EQ(choose_routes(c.session, c.caps), routes);
}

using P = PasteRoute;
using C = ClipboardRoute;
using H = HotkeyRoute;

INSTANTIATE_TEST_SUITE_P(
    Sessions, RouteChoice,
    testing::Values(
        // X11 sessions keep today's routes whatever a compositor or portal might offer.
        Chosen{"x11", SessionKind::X11, {}, P::X11Keys, false, C::X11Selections, false, H::X11, false, 0},
        Chosen{"x11 with portals", SessionKind::X11, kwin_527(), P::X11Keys, false, C::X11Selections, false, H::X11,
               false, 0},
        Chosen{"unknown", SessionKind::Unknown, {}, P::X11Keys, false, C::X11Selections, false, H::X11, false, 0},
        Chosen{"sway", SessionKind::Wayland, sway(), P::VirtualKeyboard, false, C::WlrDataControl, false,
               H::CompositorBinding, true, 1},
        Chosen{"ext preferred", SessionKind::Wayland, both_data_controls(), P::VirtualKeyboard, false,
               C::ExtDataControl, false, H::CompositorBinding, true, 1},
        // No virtual keyboard: the portals carry the keys and the hotkey where they answer.
        Chosen{"kwin 5.27", SessionKind::Wayland, kwin_527(), P::PortalKeys, false, C::WlrDataControl, false, H::Portal,
               false, 0},
        Chosen{"kwin 6.5", SessionKind::Wayland, kwin_65(), P::PortalKeys, false, C::ExtDataControl, false, H::Portal,
               false, 0},
        // GNOME's compositor bridges the X11 selections to native windows: saved and put back.
        Chosen{"mutter 43", SessionKind::Wayland, mutter_43(), P::PortalKeys, false, C::X11Selections, false,
               H::CompositorBinding, true, 1},
        Chosen{"mutter 43 without portals", SessionKind::Wayland, mutter_43_without_portals(), P::X11Keys, true,
               C::X11Selections, false, H::CompositorBinding, true, 2},
        // Elsewhere the X11 selections are not known to reach native windows: limited.
        Chosen{"xwayland only", SessionKind::Wayland, weston(), P::X11Keys, true, C::X11Selections, true,
               H::CompositorBinding, true, 3},
        Chosen{"kwin without data control", SessionKind::Wayland, kwin_without_data_control(), P::PortalKeys, false,
               C::X11Selections, true, H::Portal, false, 1},
        // Protocols without a seat to use them on count for nothing.
        Chosen{"no seat", SessionKind::Wayland, no_seat(), P::X11Keys, true, C::X11Selections, true,
               H::CompositorBinding, true, 3},
        Chosen{"compositor silent", SessionKind::Wayland, silent_compositor(), P::X11Keys, true, C::X11Selections, true,
               H::CompositorBinding, true, 3},
        Chosen{"no compositor no xwayland", SessionKind::Wayland, nothing_at_all(), P::None, true, C::None, true,
               H::CompositorBinding, true, 3}),
    [](const auto& info) {
        std::string name = info.param.what;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST(RouteChoice, ReasonsNameWhatWasFoundOrMissing) {
    const Routes on_sway = choose_routes(SessionKind::Wayland, sway());
    EXPECT_NE(on_sway.paste.reason.find("zwp_virtual_keyboard_manager_v1 v1"), std::string::npos);
    EXPECT_NE(on_sway.clipboard.reason.find("zwlr_data_control_manager_v1 v2"), std::string::npos);
    EXPECT_NE(on_sway.hotkey.reason.find("no shortcut portal"), std::string::npos);

    const Routes silent = choose_routes(SessionKind::Wayland, silent_compositor());
    EXPECT_NE(silent.paste.reason.find("did not answer within 1000 ms"), std::string::npos);

    const Routes on_kwin = choose_routes(SessionKind::Wayland, kwin_527());
    EXPECT_NE(on_kwin.hotkey.reason.find("portal answers (version 1)"), std::string::npos);
    EXPECT_NE(on_kwin.paste.reason.find("no virtual keyboard"), std::string::npos);
    EXPECT_NE(on_kwin.paste.reason.find("remote-desktop portal answers (version 1)"), std::string::npos);
    EXPECT_EQ(name(on_kwin.paste.kind), "portal-remote-desktop");
    EXPECT_EQ(name(on_kwin.hotkey.kind), "portal-global-shortcuts");
}

TEST(RouteChoice, TheClipboardIsSavedAndPutBackOnlyWhereTheRouteReachesIt) {
    struct Case {
        const char* what;
        SessionKind session;
        Capabilities caps;
        bool restores;
    };
    const Case cases[] = {
        {"x11", SessionKind::X11, {}, true},
        {"sway (data control)", SessionKind::Wayland, sway(), true},
        {"kwin 6.5 (data control)", SessionKind::Wayland, kwin_65(), true},
        {"mutter (bridged selections)", SessionKind::Wayland, mutter_43(), true},
        {"xwayland only", SessionKind::Wayland, weston(), false},
        {"kwin without data control", SessionKind::Wayland, kwin_without_data_control(), false},
        {"no clipboard at all", SessionKind::Wayland, nothing_at_all(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Routes routes = choose_routes(c.session, c.caps);
        EXPECT_EQ(restores_clipboard(routes.clipboard), c.restores) << routes.clipboard.reason;
    }
    // The start-up line says so: the one log line about it.
    const Routes unbridged = choose_routes(SessionKind::Wayland, weston());
    EXPECT_NE(
        routes_log_line(SessionKind::Wayland, unbridged).find("pasted without saving and restoring the clipboard"),
        std::string::npos);
    EXPECT_NE(choose_routes(SessionKind::Wayland, mutter_43()).clipboard.reason.find("gtk_shell1"), std::string::npos);
}

TEST(RouteLogLine, OneLineWithEveryRouteAndReason) {
    const Routes routes = choose_routes(SessionKind::Wayland, sway());
    EXPECT_EQ(routes_log_line(SessionKind::Wayland, routes),
              "[voxtera] Desktop session wayland: paste via virtual-keyboard (the compositor offers "
              "zwp_virtual_keyboard_manager_v1 v1); clipboard via wlr-data-control (the compositor offers "
              "zwlr_data_control_manager_v1 v2); hotkey via compositor-binding (no shortcut portal answers; the "
              "compositor binds the key and runs voxtera_hotkey)");
    EXPECT_EQ(routes_log_line(SessionKind::X11, choose_routes(SessionKind::X11, {})),
              "[voxtera] Desktop session x11: paste via x11-xtest (X11 session); clipboard via x11-selections (X11 "
              "session); hotkey via x11 (X11 session)");
}

TEST(UserNotices, SayWhatDoesNotWorkAndWhatToDo) {
    const auto xwayland_only = user_notices(SessionKind::Wayland, choose_routes(SessionKind::Wayland, weston()));
    ASSERT_EQ(xwayland_only.size(), 3u);
    EXPECT_NE(xwayland_only[0].find("só cola em apps X11"), std::string::npos);
    EXPECT_NE(xwayland_only[0].find("Últimas transcrições"), std::string::npos);
    EXPECT_NE(xwayland_only[1].find("não consegue guardar o que você tinha copiado"), std::string::npos);
    EXPECT_NE(xwayland_only[1].find("copie-o de novo"), std::string::npos);
    EXPECT_NE(xwayland_only[2].find("voxtera_hotkey press"), std::string::npos);
    EXPECT_NE(xwayland_only[2].find("voxtera_hotkey release"), std::string::npos);

    // On GNOME the clipboard is saved and put back through the bridge: nothing to say about it.
    const auto mutter =
        user_notices(SessionKind::Wayland, choose_routes(SessionKind::Wayland, mutter_43_without_portals()));
    ASSERT_EQ(mutter.size(), 2u);
    EXPECT_NE(mutter[0].find("só cola em apps X11"), std::string::npos);
    EXPECT_NE(mutter[1].find("voxtera_hotkey press"), std::string::npos);

    const auto none = user_notices(SessionKind::Wayland, choose_routes(SessionKind::Wayland, nothing_at_all()));
    ASSERT_EQ(none.size(), 3u);
    EXPECT_NE(none[0].find("não deixa o Voxtera colar"), std::string::npos);
    EXPECT_NE(none[1].find("área de transferência"), std::string::npos);
}

// The settings' shortcut section says where the hotkey really comes from, wherever it is not X11.
TEST(HotkeyHint, SaysWhereTheHotkeyComesFrom) {
    struct Case {
        const char* what;
        SessionKind session;
        Capabilities caps;
        const char* says;  // null: no hint
    } cases[] = {
        {"x11", SessionKind::X11, {}, nullptr},
        {"x11 with portals", SessionKind::X11, kwin_527(), nullptr},
        {"unknown", SessionKind::Unknown, {}, nullptr},
        {"sway", SessionKind::Wayland, sway(), "voxtera_hotkey press"},
        {"mutter 43", SessionKind::Wayland, mutter_43(), "voxtera_hotkey toggle"},
        {"nothing at all", SessionKind::Wayland, nothing_at_all(), "crie no seu compositor um atalho"},
        {"kwin 5.27", SessionKind::Wayland, kwin_527(), "escolher outra combinação"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto hint = hotkey_hint(c.session, choose_routes(c.session, c.caps));
        if (!c.says) {
            EXPECT_EQ(hint, std::nullopt);
            continue;
        }
        ASSERT_TRUE(hint.has_value());
        EXPECT_NE(hint->find(c.says), std::string::npos) << *hint;
    }
}

}  // namespace

namespace voxtera::desktop_session {
namespace {

// The advice fits the desktop: GNOME and KDE Plasma run a shortcut of the user's own on the press
// only (a toggle, and holding cannot record); compositors with release bindings get both.
TEST(DesktopAdvice, FitsTheDesktop) {
    struct Case {
        const char* current_desktop;
        DesktopFamily family;
        const char* says;
        bool hold_works;
    } cases[] = {
        {"GNOME", DesktopFamily::Gnome, "Atalhos personalizados com o comando \"voxtera_hotkey toggle\"", false},
        {"ubuntu:GNOME", DesktopFamily::Gnome, "O GNOME só avisa quando o atalho é apertado", false},
        {"KDE", DesktopFamily::Kde, "Configurações do sistema, Atalhos", false},
        {"sway", DesktopFamily::Wlroots, "\"voxtera_hotkey release\" ao soltar", true},
        {"Hyprland", DesktopFamily::Hyprland, "\"voxtera_hotkey press\" ao apertar", true},
        {"", DesktopFamily::Other, "\"voxtera_hotkey press\" ao apertar", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current_desktop);
        SessionEnv env;
        env.current_desktop = c.current_desktop;
        EXPECT_EQ(desktop_family(env), c.family);
        Capabilities caps;
        caps.wayland_reached = true;
        caps.seat = 8;
        caps.xwayland = true;
        const Routes routes = choose_routes(SessionKind::Wayland, caps);
        ASSERT_EQ(routes.hotkey.kind, HotkeyRoute::CompositorBinding);
        const auto notices = user_notices(SessionKind::Wayland, routes, c.family);
        ASSERT_FALSE(notices.empty());
        EXPECT_NE(notices.back().find(c.says), std::string::npos) << notices.back();
        EXPECT_NE(hotkey_hint(SessionKind::Wayland, routes, c.family)->find(c.says), std::string::npos);
        EXPECT_EQ(hold_works(SessionKind::Wayland, routes, c.family), c.hold_works);
    }
    EXPECT_TRUE(hold_works(SessionKind::X11, choose_routes(SessionKind::X11, {}), DesktopFamily::Gnome));
}

// A portal still starting is waited for: the paste never settles on Xwayland's keys for it, and
// nothing is told until it answers.
TEST(PendingPortal, TheRoutesWaitForItAndSayNothingYet) {
    Capabilities caps;
    caps.wayland_reached = true;
    caps.seat = 8;
    caps.gtk_shell = 5;
    caps.xwayland = true;
    caps.portal_pending = true;
    caps.portal_error = "the portals did not answer in time";
    const Routes routes = choose_routes(SessionKind::Wayland, caps);
    EXPECT_EQ(routes.paste.kind, PasteRoute::PortalKeys);
    EXPECT_TRUE(routes.paste.pending);
    EXPECT_FALSE(routes.paste.limited);
    EXPECT_EQ(routes.hotkey.kind, HotkeyRoute::CompositorBinding);
    EXPECT_TRUE(routes.hotkey.pending);
    EXPECT_TRUE(user_notices(SessionKind::Wayland, routes, DesktopFamily::Gnome).empty());
    // A virtual keyboard needs no portal: nothing waits.
    caps.virtual_keyboard = 1;
    EXPECT_FALSE(choose_routes(SessionKind::Wayland, caps).paste.pending);
}

}  // namespace
}  // namespace voxtera::desktop_session
