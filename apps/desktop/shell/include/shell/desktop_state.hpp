// The desktop session while the application runs: the routes in force (they change when a
// desktop portal answers late, or leaves), the remote-desktop session behind the paste where it
// takes that route, and what the user is told — the notices, the shortcut section's hint, the
// consent to send Ctrl+V, whether holding the hotkey can record, and what the last failed paste
// means. Every change is announced (`on_change`), for the pages' "desktop-state" event.
#pragma once

#include <voxtera/desktop_session.hpp>
#include <voxtera/portal/global_shortcuts.hpp>
#include <voxtera/portal/remote_desktop.hpp>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace voxtera::desktop {

// What the pages are told of the desktop (Portuguese texts).
struct DesktopView {
    std::vector<std::string> notices;
    std::optional<std::string> hotkey_hint;
    // Where the paste needs the desktop's consent: "asking", "given", "refused", "expired",
    // "unavailable" or "failed"; none elsewhere.
    std::optional<std::string> consent;
    bool hold_works = true;
    // The last dictation failure that was a paste the desktop kept from happening, and what it
    // means for the user (the text is on the clipboard; what to do).
    std::optional<std::string> paste_failure;
    std::optional<std::string> paste_failure_notice;

    bool operator==(const DesktopView&) const = default;
};
nlohmann::json to_json(const DesktopView& view);

// The consent's name for the pages.
std::string_view desktop_consent_name(portal::RemoteDesktopStatus::State state);

// What the user is told of the remote-desktop session's state, in Portuguese; none while it is
// opening or ready.
std::optional<std::string> remote_desktop_notice(const portal::RemoteDesktopStatus& status);

// What a paste failure means where the keystroke goes through the desktop's portal (Portuguese):
// why nothing was pasted, that the text is on the clipboard and in "Últimas transcrições", and
// what to do. `pending`: the portal had not started yet.
std::string paste_failure_notice(bool pending, const portal::RemoteDesktopStatus& status);

class DesktopState {
public:
    // An X11 session.
    DesktopState();
    DesktopState(desktop_session::SessionKind kind, desktop_session::DesktopFamily family,
                 desktop_session::Routes routes);
    DesktopState(const DesktopState&) = delete;
    DesktopState& operator=(const DesktopState&) = delete;

    desktop_session::SessionKind kind() const { return kind_; }
    desktop_session::DesktopFamily family() const { return family_; }
    // The routes as chosen from what the desktop offers.
    desktop_session::Routes routes() const;
    // The routes in force: the hotkey goes through the shortcut portal only once it confirmed the
    // binding (listed it with a trigger); until then the user's own shortcut is the way.
    desktop_session::Routes effective_routes() const;
    void set_routes(const desktop_session::Routes& routes);

    std::shared_ptr<portal::RemoteDesktopSession> remote_desktop() const;
    void set_remote_desktop(std::shared_ptr<portal::RemoteDesktopSession> session);

    // The shortcut portal's answer: what the user is told of it (none: nothing), whether the
    // binding is confirmed, whether taps toggle.
    void set_portal_hotkey(std::optional<std::string> notice, bool confirmed, bool toggle_only);

    // A dictation ended with `failure`: a paste that the desktop's portal kept from happening gets
    // its explanation.
    void note_failure(const std::string& failure);

    DesktopView view() const;

    // Called (on any thread, no lock held) after every change of what view() gives.
    void on_change(std::function<void()> listener);
    // Announces a change made elsewhere (the remote-desktop session's state).
    void changed() const;

private:
    desktop_session::SessionKind kind_ = desktop_session::SessionKind::X11;
    desktop_session::DesktopFamily family_ = desktop_session::DesktopFamily::Other;
    mutable std::mutex mutex_;
    desktop_session::Routes routes_;
    std::shared_ptr<portal::RemoteDesktopSession> remote_desktop_;
    std::optional<std::string> hotkey_notice_;
    bool hotkey_confirmed_ = false;
    bool hotkey_toggle_only_ = false;
    std::optional<std::string> paste_failure_;
    std::optional<std::string> paste_failure_notice_;
    std::function<void()> listener_;
};

}  // namespace voxtera::desktop
