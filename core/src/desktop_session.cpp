/*
 * Decides how dictated text is pasted, how the clipboard is reached and how the hotkey is seen on
 * a Linux desktop. Environment variables give the session kind and desktop family, and
 * choose_routes combines the session with the probed capabilities into three routes picked
 * independently of one another. Each route carries its kind, an English reason for the log, and
 * flags for limited reach and for a portal still starting. The later functions turn the routes
 * into a log line and Portuguese notices, hints and advice. Only session_env reads the process
 * environment; the rest depends on arguments alone, so routes must be chosen again when
 * capabilities change.
 */
#include "voxtera/desktop_session.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace voxtera::desktop_session {

namespace {

// A variable that exists but is empty counts as unset.
bool set(const std::optional<std::string>& value) { return value && !value->empty(); }

// The value is copied at once because getenv's pointer may not outlive a later change to the
// environment. An empty variable stays distinct from a missing one here.
std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// "zwp_virtual_keyboard_manager_v1 v1"
std::string offered(std::string_view global, std::uint32_t version) { return fmt::format("{} v{}", global, version); }

// The first usable route wins, from the one with the widest reach down to none. A version of 0
// means the interface was not offered.
Route<PasteRoute> paste_route(const Capabilities& c) {
    // A virtual keyboard is created for a seat, so the manager is of no use without one.
    if (c.virtual_keyboard > 0 && c.seat > 0) {
        return {PasteRoute::VirtualKeyboard,
                "the compositor offers " + offered("zwp_virtual_keyboard_manager_v1", c.virtual_keyboard), false};
    }
    // Every fallback reason begins with this, so the log tells a compositor that lacks the feature
    // from one that could not be reached.
    const std::string missing = c.wayland_reached ? "the compositor offers no virtual keyboard"
                                                  : "the compositor could not be asked (" + c.wayland_error + ")";
    if (c.portal_remote_desktop > 0) {
        return {PasteRoute::PortalKeys,
                fmt::format("{}; the remote-desktop portal answers (version {}): Ctrl+V through it once the user "
                            "allows it",
                            missing, c.portal_remote_desktop),
                false};
    }
    // A portal still starting is waited for: XTest would reach no native window.
    if (c.portal_pending) {
        return {PasteRoute::PortalKeys,
                missing + "; the desktop portal is still starting: Ctrl+V through its remote-desktop service once "
                          "it answers",
                false, true};
    }
    // Marked limited, which makes user_notices warn that native windows get no text.
    if (c.xwayland) return {PasteRoute::X11Keys, missing + "; XTest through Xwayland reaches X11 windows only", true};
    return {PasteRoute::None, missing + " and there is no Xwayland", true};
}

// The standardised ext protocol is tried before the wlroots one. The desktop portal plays no part
// in this choice, so a pending portal does not delay it.
Route<ClipboardRoute> clipboard_route(const Capabilities& c) {
    // Data-control devices are obtained per seat, hence the second condition.
    if (c.ext_data_control > 0 && c.seat > 0) {
        return {ClipboardRoute::ExtDataControl,
                "the compositor offers " + offered("ext_data_control_manager_v1", c.ext_data_control), false};
    }
    if (c.wlr_data_control > 0 && c.seat > 0) {
        return {ClipboardRoute::WlrDataControl,
                "the compositor offers " + offered("zwlr_data_control_manager_v1", c.wlr_data_control), false};
    }
    const std::string missing = c.wayland_reached ? "the compositor offers no data control"
                                                  : "the compositor could not be asked (" + c.wayland_error + ")";
    // gtk_shell is used only as a sign of which compositor runs. With Xwayland and gtk_shell at 5
    // the route is not limited and the clipboard is restored after a paste; with gtk_shell at 0
    // the next branch takes the same X11 route but marks it limited, and nothing is restored.
    if (c.xwayland && c.gtk_shell > 0) {
        return {ClipboardRoute::X11Selections,
                missing +
                    "; X11 selections through Xwayland, which GNOME's compositor (gtk_shell1) bridges to "
                    "native windows",
                false};
    }
    if (c.xwayland) {
        return {ClipboardRoute::X11Selections,
                missing +
                    "; X11 selections through Xwayland, not known to be bridged to native windows: the text "
                    "is pasted without saving and restoring the clipboard",
                true};
    }
    return {ClipboardRoute::None, missing + " and there is no Xwayland", true};
}

// Xwayland is not consulted: the result is the portal or a compositor binding, never X11 or None.
Route<HotkeyRoute> hotkey_route(const Capabilities& c) {
    // X11 grabs through Xwayland see keys only while an X11 window has the focus: the compositor
    // binds the key and forwards it, once the user has set that up.
    if (c.portal_global_shortcuts > 0) {
        return {HotkeyRoute::Portal,
                fmt::format("the shortcut portal answers (version {}): the hotkey is bound there",
                            c.portal_global_shortcuts),
                false};
    }
    // Same kind as the final fallback, but pending is set, which keeps user_notices from asking
    // for a manual shortcut that the portal may make needless.
    if (c.portal_pending) {
        return {HotkeyRoute::CompositorBinding,
                "the desktop portal is still starting; until its shortcut service answers, a desktop shortcut runs "
                "voxtera_hotkey",
                true, true};
    }
    return {HotkeyRoute::CompositorBinding,
            "no shortcut portal answers; the compositor binds the key and runs voxtera_hotkey", true};
}

// Lowers ASCII letters only and ignores the locale, which is enough for the desktop names compared
// below.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// The order matters because Xwayland sets DISPLAY inside a Wayland session too. With
// WAYLAND_DISPLAY "wayland-0" and DISPLAY ":0" the answer is Wayland, whatever XDG_SESSION_TYPE
// says. DISPLAY alone is trusted only after both other variables gave no answer.
SessionKind detect_session(const SessionEnv& env) {
    if (set(env.wayland_display)) return SessionKind::Wayland;
    // A missing variable compares unequal to the literal, so no separate check is needed.
    if (env.xdg_session_type == "wayland") return SessionKind::Wayland;
    if (env.xdg_session_type == "x11") return SessionKind::X11;
    if (set(env.display)) return SessionKind::X11;
    return SessionKind::Unknown;
}

SessionEnv session_env() {
    // The order of these four values must follow the order of the fields in SessionEnv.
    return {env_value("WAYLAND_DISPLAY"), env_value("XDG_SESSION_TYPE"), env_value("DISPLAY"),
            env_value("XDG_CURRENT_DESKTOP")};
}

// XDG_CURRENT_DESKTOP is a colon-separated list, matched without regard to ASCII case:
// "ubuntu:GNOME" splits into "ubuntu" and "gnome" and gives Gnome.
DesktopFamily desktop_family(const SessionEnv& env) {
    if (!env.current_desktop) return DesktopFamily::Other;
    const std::string all = lower(*env.current_desktop);
    std::vector<std::string> names;
    std::string part;
    // The added colon flushes the last name; without it a plain "KDE" would never reach the list.
    // Empty parts, as in "a::b", are dropped.
    for (char c : all + ":") {
        if (c == ':') {
            if (!part.empty()) names.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    // The first recognised name decides, so unknown names ahead of it do no harm.
    for (const std::string& n : names) {
        if (n == "gnome" || n == "gnome-classic" || n == "gnome-flashback") return DesktopFamily::Gnome;
        if (n == "kde") return DesktopFamily::Kde;
        if (n == "hyprland") return DesktopFamily::Hyprland;
        if (n == "sway" || n == "wlroots" || n == "river" || n == "labwc" || n == "wayfire") {
            return DesktopFamily::Wlroots;
        }
    }
    return DesktopFamily::Other;
}

// Capabilities count only under Wayland. An Unknown session gets the X11 routes as well, told
// apart by the reason.
Routes choose_routes(SessionKind session, const Capabilities& caps) {
    if (session != SessionKind::Wayland) {
        // Today's X11 routes, unchanged. Without any session found the X display is all there is.
        const std::string why = session == SessionKind::X11 ? "X11 session" : "no Wayland session found";
        return {{PasteRoute::X11Keys, why, false},
                {ClipboardRoute::X11Selections, why, false},
                {HotkeyRoute::X11, why, false}};
    }
    return {paste_route(caps), clipboard_route(caps), hotkey_route(caps)};
}

// These names go into the log. There is no default label, so a compiler with switch warnings can
// point out a new enumerator; the return after the switch covers the rest.
std::string_view name(SessionKind kind) {
    switch (kind) {
        case SessionKind::X11: return "x11";
        case SessionKind::Wayland: return "wayland";
        case SessionKind::Unknown: break;
    }
    return "unknown";
}

std::string_view name(PasteRoute route) {
    switch (route) {
        case PasteRoute::X11Keys: return "x11-xtest";
        case PasteRoute::VirtualKeyboard: return "virtual-keyboard";
        case PasteRoute::PortalKeys: return "portal-remote-desktop";
        case PasteRoute::None: break;
    }
    return "none";
}

std::string_view name(ClipboardRoute route) {
    switch (route) {
        case ClipboardRoute::X11Selections: return "x11-selections";
        case ClipboardRoute::ExtDataControl: return "ext-data-control";
        case ClipboardRoute::WlrDataControl: return "wlr-data-control";
        case ClipboardRoute::None: break;
    }
    return "none";
}

std::string_view name(HotkeyRoute route) {
    switch (route) {
        case HotkeyRoute::X11: return "x11";
        case HotkeyRoute::Portal: return "portal-global-shortcuts";
        case HotkeyRoute::CompositorBinding: return "compositor-binding";
        case HotkeyRoute::None: break;
    }
    return "none";
}

// False for None as well as for a limited route, so a caller that must tell these apart has to
// test the kind first.
bool restores_clipboard(const Route<ClipboardRoute>& route) {
    return route.kind != ClipboardRoute::None && !route.limited;
}

std::string routes_log_line(SessionKind session, const Routes& routes) {
    return fmt::format("[voxtera] Desktop session {}: paste via {} ({}); clipboard via {} ({}); hotkey via {} ({})",
                       name(session), name(routes.paste.kind), routes.paste.reason, name(routes.clipboard.kind),
                       routes.clipboard.reason, name(routes.hotkey.kind), routes.hotkey.reason);
}

// Returns a sentence fragment in lower case, since both callers append it after "janela, ". GNOME
// and KDE get the single toggle command; the others get a press and release pair, which allows
// holding the key.
std::string binding_advice(DesktopFamily family) {
    switch (family) {
        case DesktopFamily::Gnome:
            return "crie um atalho em Configurações, Teclado, Atalhos de teclado, Atalhos personalizados com o "
                   "comando \"voxtera_hotkey toggle\". O GNOME só avisa quando o atalho é apertado: toque nele uma "
                   "vez para começar a ditar e outra vez para parar.";
        case DesktopFamily::Kde:
            return "crie um atalho em Configurações do sistema, Atalhos, Atalhos personalizados com o comando "
                   "\"voxtera_hotkey toggle\": toque nele uma vez para começar a ditar e outra vez para parar.";
        case DesktopFamily::Wlroots:
        case DesktopFamily::Hyprland:
        case DesktopFamily::Other: break;
    }
    return "crie no seu compositor um atalho que rode \"voxtera_hotkey press\" ao apertar e \"voxtera_hotkey "
           "release\" ao soltar (exemplos para sway e Hyprland no README); onde os atalhos só respondem ao apertar, "
           "um que rode \"voxtera_hotkey toggle\".";
}

// Adds at most one notice each for paste, clipboard and hotkey, in that order. A Wayland session
// with no capabilities at all and no pending portal yields three; any other session kind yields an
// empty list.
std::vector<std::string> user_notices(SessionKind session, const Routes& routes, DesktopFamily family) {
    std::vector<std::string> notices;
    if (session != SessionKind::Wayland) return notices;
    if (routes.paste.pending) {
        // Said once the portal has answered.
    } else if (routes.paste.kind == PasteRoute::None) {
        notices.emplace_back(
            "Esta área de trabalho não deixa o Voxtera colar o texto ditado. Copie o texto em Últimas "
            "transcrições, na página inicial.");
    } else if (routes.paste.limited) {
        notices.emplace_back(
            "Nesta área de trabalho o Voxtera só cola em apps X11 (Xwayland); em janelas Wayland nativas o texto "
            "não é colado. Nessas janelas, copie o texto em Últimas transcrições, na página inicial.");
    }
    // None has to be tested first: restores_clipboard is false for it too, and the user would be
    // told that dictated text stays on a clipboard that cannot be used.
    if (routes.clipboard.kind == ClipboardRoute::None) {
        notices.emplace_back(
            "Esta área de trabalho não deixa o Voxtera usar a área de transferência, que ele precisa para colar. "
            "Copie o texto em Últimas transcrições, na página inicial.");
    } else if (!restores_clipboard(routes.clipboard)) {
        notices.emplace_back(
            "Nesta área de trabalho o Voxtera não consegue guardar o que você tinha copiado: ao colar um ditado, a "
            "área de transferência fica com o texto ditado. Se precisar do conteúdo anterior, copie-o de novo.");
    }
    // A pending route stays silent here until the portal has answered and the routes are chosen
    // again.
    if (routes.hotkey.kind != HotkeyRoute::X11 && routes.hotkey.kind != HotkeyRoute::Portal &&
        !routes.hotkey.pending) {
        notices.push_back("Nesta área de trabalho o atalho de ditado só é visto com um app X11 em foco. Para ditar em "
                          "qualquer janela, " +
                          binding_advice(family));
    }
    return notices;
}

// Unlike user_notices, this also speaks for a working portal, which may change the chosen key, and
// it does not look at pending. No value means there is nothing to add.
std::optional<std::string> hotkey_hint(SessionKind session, const Routes& routes, DesktopFamily family) {
    if (session != SessionKind::Wayland) return std::nullopt;
    switch (routes.hotkey.kind) {
        case HotkeyRoute::X11: return std::nullopt;
        case HotkeyRoute::Portal:
            return "Nesta área de trabalho o atalho é registrado no sistema: ele pode pedir sua confirmação ou "
                   "escolher outra combinação, e a página inicial diz qual ficou valendo.";
        case HotkeyRoute::CompositorBinding:
        case HotkeyRoute::None: break;
    }
    return "Nesta área de trabalho a tecla escolhida aqui só é vista com um app X11 em foco. Para ditar em "
           "qualquer janela, " +
           binding_advice(family);
}

// Tells whether a release of the key can be seen as well as a press. It has to agree with
// binding_advice: families told to bind the toggle command get false here, unless the portal
// handles the hotkey.
bool hold_works(SessionKind session, const Routes& routes, DesktopFamily family) {
    if (session != SessionKind::Wayland) return true;
    if (routes.hotkey.kind != HotkeyRoute::CompositorBinding) return true;
    return family != DesktopFamily::Gnome && family != DesktopFamily::Kde;
}

}  // namespace voxtera::desktop_session
