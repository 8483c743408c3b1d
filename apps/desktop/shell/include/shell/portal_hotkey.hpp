// The hotkey on Wayland desktops whose portal offers global shortcuts (KDE Plasma, GNOME 48 and
// later, Hyprland): the configured hotkey is bound through the portal as the preferred trigger,
// and the shortcut's activation and deactivation reach the engine as the X11 shortcut's press and
// release do (hold and toggle modes, the pages' pause). What the desktop bound instead, and a
// desktop that reports no release (the hotkey then toggles), are told to the user.
#pragma once

#include <shell/app_handle.hpp>
#include <shell/state.hpp>

#include <voxtera/portal/global_shortcuts.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace voxtera::desktop {

// The shortcut's events (main thread): ignored while the pages pause the hotkeys; in toggle mode
// a press toggles and a release does nothing; a tap of a desktop without releases toggles.
void handle_portal_shortcut(const AppHandle& app, portal::ShortcutEvent event);

// What the user is told about the portal's answer, in Portuguese; none when the hotkey works as
// configured. `hotkey` is the configured hotkey's display text, `asked` the trigger it was bound
// with (none: it has no trigger form, a lone modifier say). Where the binding is not confirmed,
// the text says so and gives the other way, in the words of the user's desktop (`family`).
std::optional<std::string> portal_hotkey_notice(
    const std::string& hotkey, const std::optional<hotkey::PortalTrigger>& asked,
    const portal::GlobalShortcutsStatus& status,
    desktop_session::DesktopFamily family = desktop_session::DesktopFamily::Other);

// A binding counts only when the portal's answer lists the shortcut with a trigger.
bool confirmed(const portal::GlobalShortcutsStatus& status);

// True when the desktop's description of a binding ("Ctrl+Alt+D") names the same keys as the
// trigger asked for ("CTRL+ALT+d").
bool same_binding(const std::string& asked, const std::string& described);

// The configuration's hotkey on the session's route: through the portal where the application has
// a PortalHotkey, otherwise sync_hotkey_runtime (main thread).
expected<void, std::string> sync_hotkey(const AppHandle& app, Guarded<RuntimeHotkeyConfig>& runtime,
                                        const Config& config);

class PortalHotkey {
public:
    // Tells the user something (main thread), once per new text.
    using Notify = std::function<void(const std::string& text)>;

    // Binds the configuration's hotkey through the portal (in the background) and reports its
    // events to the engine. `options` carries the application id, the bus and the limits. What the
    // answer tells the user goes to the desktop state (and to `notify`, once per new text); until
    // the binding is confirmed the key-reading thread reads the hotkey, as without the portal.
    PortalHotkey(const AppHandle& app, portal::GlobalShortcutsOptions options, Notify notify);
    ~PortalHotkey();

    // Applies the configuration's hotkey and hotkey mode, as sync_hotkey_runtime does for the
    // X11 shortcut: the parse error of an invalid hotkey; a changed hotkey is bound again.
    expected<void, std::string> sync(Guarded<RuntimeHotkeyConfig>& runtime, const Config& config);
    portal::GlobalShortcutsStatus status() const;

    struct Shared;

private:
    const AppHandle& app_;
    portal::GlobalShortcutsOptions options_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<portal::GlobalShortcutsClient> client_;
};

}  // namespace voxtera::desktop
