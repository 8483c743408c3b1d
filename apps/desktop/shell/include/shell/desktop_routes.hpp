// The routes of the desktop session while the application runs: chosen at start from what the
// compositor and the portals offer, and chosen again when the desktop portal answers late, comes
// later or leaves. Each choice is logged in one line, handed to the paste, and served: the
// remote-desktop session where the paste goes through the portal, the shortcut portal's hotkey
// where the hotkey does; the pages hear of every change ("desktop-state").
#pragma once

#include <shell/app_handle.hpp>
#include <shell/portal_hotkey.hpp>

#include <voxtera/desktop_session.hpp>
#include <voxtera/portal/presence.hpp>
#include <voxtera/threads.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace voxtera::desktop {

struct DesktopRoutesOptions {
    std::string app_id;  // registered with the portals
    // Where the remote-desktop consent is remembered (empty: it is not).
    std::filesystem::path token_file;
    std::string bus_address;  // empty: the session bus
    // How the shell's portal clients are made (limits and bus); tests shorten them.
    portal::RemoteDesktopOptions remote_desktop;
    portal::GlobalShortcutsOptions global_shortcuts;
};

class DesktopRoutes {
public:
    // Chooses the routes for `caps` (found at start), logs them and hands them to the paste; opens
    // the remote-desktop session where the paste takes that route.
    DesktopRoutes(desktop_session::SessionKind kind, desktop_session::DesktopFamily family,
                  desktop_session::Capabilities caps, DesktopRoutesOptions options);
    ~DesktopRoutes();
    DesktopRoutes(const DesktopRoutes&) = delete;
    DesktopRoutes& operator=(const DesktopRoutes&) = delete;

    std::shared_ptr<DesktopState> state() const { return state_; }

    // Once the application handle exists (main thread): the shortcut portal's hotkey where the
    // hotkey takes that route, and the announcing of every change to the pages.
    void attach(AppHandle& app);
    // The loop that follows the desktop portal (Wayland sessions only; none elsewhere): it starts
    // a portal that was still starting, and sees one come or go. Its changes are applied on the
    // main thread.
    std::optional<StoppableLoop> follow_portal();

    // Whether the paste's remote-desktop session is being opened, so that the desktop may be
    // showing its consent dialog.
    bool consent_pending() const;
    // Runs `reveal` once (main thread) when the consent is no longer being asked.
    void hold_reveal(std::function<void()> reveal);

    // What the portal offers now (main thread): the routes are chosen again and applied.
    void apply(const portal::PortalOffer& offer);

private:
    void apply_routes(const desktop_session::Routes& routes);
    void open_remote_desktop();
    void sync_portal_hotkey(bool wanted);

    desktop_session::SessionKind kind_;
    desktop_session::DesktopFamily family_;
    desktop_session::Capabilities caps_;
    DesktopRoutesOptions options_;
    std::shared_ptr<DesktopState> state_;
    AppHandle* app_ = nullptr;
    std::unique_ptr<PortalHotkey> portal_hotkey_;
    std::function<void()> reveal_;  // main thread
};

}  // namespace voxtera::desktop
