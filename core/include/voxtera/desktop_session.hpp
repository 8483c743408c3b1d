#pragma once
// The desktop session the program runs in, what its compositor offers, and the routes the paste,
// the clipboard and the hotkey take there. Plain types and pure decisions: the probing itself is
// platform code (voxtera/wayland/probe.hpp for the compositor and the portals).
//
// An X11 session keeps the X11 routes exactly. In a Wayland session the windows stay X11 windows
// through Xwayland, while the paste, the clipboard and the hotkey use what the compositor offers
// to native Wayland windows; whatever is missing is told to the user.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxtera::desktop_session {

enum class SessionKind { X11, Wayland, Unknown };

// The environment variables the session is recognised by (absent: unset).
struct SessionEnv {
    std::optional<std::string> wayland_display;   // WAYLAND_DISPLAY
    std::optional<std::string> xdg_session_type;  // XDG_SESSION_TYPE
    std::optional<std::string> display;           // DISPLAY
    std::optional<std::string> current_desktop;   // XDG_CURRENT_DESKTOP
};

// The desktop the session belongs to, as far as the advice given to the user differs: how a
// shortcut of the user's own is made there, and whether it reports the key's release.
enum class DesktopFamily {
    Gnome,     // custom shortcuts in Settings, run on the press only
    Kde,       // custom shortcuts in System Settings, run on the press only
    Wlroots,   // sway, river, …: key bindings for the press and the release
    Hyprland,  // bind / bindr
    Other,
};

// What a Wayland compositor and the desktop portals offer. A version 0 means "not offered".
struct Capabilities {
    // The compositor, asked on a private connection.
    bool wayland_reached = false;        // its globals were listed
    std::string wayland_error;           // why not, when not reached
    std::uint32_t seat = 0;              // wl_seat
    std::uint32_t virtual_keyboard = 0;  // zwp_virtual_keyboard_manager_v1
    std::uint32_t ext_data_control = 0;  // ext_data_control_manager_v1
    std::uint32_t wlr_data_control = 0;  // zwlr_data_control_manager_v1
    // gtk_shell1: GNOME's compositor (mutter), which bridges the X11 and Wayland selections both
    // ways without any window having the focus.
    std::uint32_t gtk_shell = 0;
    // An X server (Xwayland in a Wayland session) for the windows, the tray and the indicator.
    bool xwayland = false;
    // Desktop portal interfaces answering on the session bus (their `version` property).
    std::uint32_t portal_global_shortcuts = 0;  // org.freedesktop.portal.GlobalShortcuts
    std::uint32_t portal_remote_desktop = 0;    // org.freedesktop.portal.RemoteDesktop
    std::string portal_error;                   // why the portals could not be asked, if so
    // The portals did not answer within the limit but the bus may still be starting them: the
    // routes that depend on them wait (Route::pending) until they answer or the bus gives up.
    bool portal_pending = false;

    friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// How the paste keystroke reaches the focused window.
enum class PasteRoute {
    X11Keys,          // XTest on the X display (in a Wayland session: Xwayland windows only)
    VirtualKeyboard,  // zwp_virtual_keyboard_v1
    PortalKeys,       // the remote-desktop portal's keyboard, once the user allows it
    None,
};

// Where the clipboard is saved, set and put back.
enum class ClipboardRoute {
    X11Selections,   // our X11 clipboard service (in a Wayland session: through Xwayland)
    ExtDataControl,  // ext_data_control_v1
    WlrDataControl,  // zwlr_data_control_v1
    None,
};

// Where the hotkey's presses and releases come from.
enum class HotkeyRoute {
    X11,                // X11 grab or key-state reading
    Portal,             // the desktop's global-shortcuts portal
    CompositorBinding,  // the compositor binds the key and runs `voxtera_hotkey ...`
    None,
};

template <typename Kind>
struct Route {
    Kind kind{};
    std::string reason;  // English, for the log
    // The route works only for some windows (Xwayland's) or needs the user's setup: the user is
    // told (user_notices).
    bool limited = false;
    // The route waits for the desktop portal, still starting: it is chosen again once the portal
    // answers (or the bus gives up starting it). Nothing is told of it meanwhile.
    bool pending = false;

    friend bool operator==(const Route&, const Route&) = default;
};

struct Routes {
    Route<PasteRoute> paste;
    Route<ClipboardRoute> clipboard;
    Route<HotkeyRoute> hotkey;

    friend bool operator==(const Routes&, const Routes&) = default;
};

// The session from its environment: WAYLAND_DISPLAY set means Wayland, whatever
// XDG_SESSION_TYPE says; else XDG_SESSION_TYPE "wayland" (without a display to reach) or "x11",
// else DISPLAY set means X11.
SessionKind detect_session(const SessionEnv& env);
// The environment of this process.
SessionEnv session_env();
// The desktop from XDG_CURRENT_DESKTOP (a list separated by colons, compared without case).
DesktopFamily desktop_family(const SessionEnv& env);

// The routes for a session with these capabilities. Pure: the same inputs give the same routes.
Routes choose_routes(SessionKind session, const Capabilities& caps);

std::string_view name(SessionKind kind);
std::string_view name(PasteRoute route);
std::string_view name(ClipboardRoute route);
std::string_view name(HotkeyRoute route);

// What a Wayland session offers: its compositor (at env.wayland_display, on a private
// connection) and the desktop portals (on the session bus), each asked within `limit`; `xwayland`
// as the caller found it (the X display its windows opened). Nothing is asked in other sessions.
// Defined with the default bindings, which link the Wayland family.
Capabilities probe_capabilities(SessionKind session, const SessionEnv& env, bool xwayland,
                                std::chrono::milliseconds limit);

// Whether the paste saves the clipboard first and puts it back afterwards on this route. A limited
// route (X11 selections that the compositor does not bridge to native windows) pastes without:
// what it would save and put back is not surely what the user copied.
bool restores_clipboard(const Route<ClipboardRoute>& route);

// The start-up log line naming the session and the three routes with their reasons.
std::string routes_log_line(SessionKind session, const Routes& routes);

// What the user is told (Portuguese), one text per limited or missing route: what does not work
// and what to do, in the words of the user's desktop. Empty in an X11 session and wherever every
// route works fully; a pending route says nothing yet.
std::vector<std::string> user_notices(SessionKind session, const Routes& routes,
                                      DesktopFamily family = DesktopFamily::Other);

// How the user makes a shortcut of their own that tells Voxtera (Portuguese, to follow "Para
// ditar em qualquer janela, "): a desktop shortcut running the forwarder `voxtera_hotkey` with
// `toggle` where shortcuts run on the press only (GNOME, KDE Plasma), a press and a release
// binding elsewhere.
std::string binding_advice(DesktopFamily family);

// What the settings' shortcut section adds (Portuguese) where the key set there is not the whole
// story: the desktop's shortcut service binds it, or a shortcut of the user's own must run
// `voxtera_hotkey`. None where the hotkey is read from X11.
std::optional<std::string> hotkey_hint(SessionKind session, const Routes& routes,
                                       DesktopFamily family = DesktopFamily::Other);

// Whether holding the hotkey can record (hold mode): not where the hotkey is a desktop shortcut
// that runs on the press only (GNOME and KDE Plasma without a confirmed shortcut portal); each
// press then starts or ends a dictation.
bool hold_works(SessionKind session, const Routes& routes, DesktopFamily family);

}  // namespace voxtera::desktop_session
