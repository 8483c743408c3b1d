#pragma once
// The dictation hotkey through the desktop's global-shortcuts portal (Wayland desktops whose
// portal offers it: KDE Plasma, GNOME 48 and later, Hyprland).
//
// One session for the process: the application's identity is registered with the portal's host
// registry first (where the portal has one), the session is created, and the one shortcut is
// bound with the configured hotkey as the preferred trigger. The desktop decides the final
// binding (it may ask the user); the client reports what it chose. A binding counts only when the
// desktop's answer lists the shortcut with a key: anything else is reported as unbound.
//
// The session always has the same handle token, and the shortcut is offered at its creation as
// well as bound afterwards: KDE Plasma 5.27 names the shortcut's group after the token (a new
// token would leave the key with a group that no longer listens) and registers shortcuts only
// from the creation's options; later desktops take them from the binding. The shortcut's activation and
// deactivation become a press and a release; a desktop that never reports the deactivation is
// noticed at the second activation, and from then on each activation is a tap (toggle).
//
// Every call to the portal is bounded; the portal going away and coming back (a restart) sets the
// session up again. Events and status changes are called on the client's own threads.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace voxtera::portal {

// The client's two threads, as the application lists them: the session's worker and the loop
// that delivers the bus's signals.
inline constexpr const char* kGlobalShortcutsLoopName = "global-shortcuts portal session";
inline constexpr const char* kGlobalShortcutsBusLoopName = "global-shortcuts portal D-Bus loop";

struct GlobalShortcutsOptions {
    // The application id registered with the portal's host registry (the basename of the
    // application's desktop entry); empty: none is registered.
    std::string app_id;
    std::string shortcut_id = "dictation";
    std::string description;
    // The preferred trigger in the portal's syntax ("CTRL+ALT+d"); none lets the desktop choose.
    std::optional<std::string> preferred_trigger;
    // The bus to use (empty: the session bus).
    std::string bus_address;
    // Limits of a method call, of a response that asks the user nothing, and of a response that
    // may wait for the user (the desktop's binding dialog).
    std::chrono::milliseconds call_limit{10000};
    std::chrono::milliseconds response_limit{10000};
    std::chrono::milliseconds consent_limit{std::chrono::minutes(3)};
};

enum class ShortcutEvent {
    Press,    // the shortcut was activated
    Release,  // the shortcut was deactivated
    Toggle,   // an activation of a desktop that reports no deactivation
};

struct GlobalShortcutsStatus {
    enum class State {
        Starting,     // the session is being set up
        Bound,        // the shortcut is bound; `trigger` says how to trigger it
        Unbound,      // the desktop answered but put no key on the shortcut: nothing triggers it
        Unavailable,  // no portal, or no global-shortcuts service in it (or it went away)
        Refused,      // the user declined
        Failed,       // the portal failed or did not answer
    };
    State state = State::Starting;
    // The desktop's own description of the binding ("Ctrl+Alt+D"); empty when it bound no key.
    std::string trigger;
    // The desktop reports no deactivation: each activation is a tap that starts or stops.
    bool toggle_only = false;
    // English, for the log: what happened.
    std::string detail;

    bool operator==(const GlobalShortcutsStatus&) const = default;
};

class GlobalShortcutsClient {
public:
    using EventHandler = std::function<void(ShortcutEvent)>;
    using StatusHandler = std::function<void(const GlobalShortcutsStatus&)>;

    // Starts setting the session up on a thread of its own and returns at once.
    GlobalShortcutsClient(GlobalShortcutsOptions options, EventHandler on_event, StatusHandler on_status);
    // Closes the session (leaving the bus) and stops the client's threads.
    ~GlobalShortcutsClient();
    GlobalShortcutsClient(const GlobalShortcutsClient&) = delete;
    GlobalShortcutsClient& operator=(const GlobalShortcutsClient&) = delete;

    // Binds again with another preferred trigger (a new session: a session binds once).
    void rebind(std::optional<std::string> preferred_trigger);
    GlobalShortcutsStatus status() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace voxtera::portal
