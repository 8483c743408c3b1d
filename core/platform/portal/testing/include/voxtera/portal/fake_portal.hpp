#pragma once
// A desktop portal of our own for tests: owns org.freedesktop.portal.Desktop on a bus and serves
// the parts of the host registry, GlobalShortcuts (version 1) and RemoteDesktop (version 1 or 2)
// that the application uses, with the request/response exchange on the documented handle paths.
// The test chooses how each request is answered, drives the shortcut's activation, restarts the
// portal, and reads back every call it received.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace voxtera::portal::testing {

// A dbus-daemon of the test's own, stopped with the object. Its configuration names only a
// service folder of its own (the accessibility bus and dconf): nothing else installed on the
// machine, a real portal least of all, is ever started on it.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    // The bus's address; empty when the daemon could not be started (`error()` says why).
    const std::string& address() const { return address_; }
    const std::string& error() const { return error_; }
    // Sets variables of the environment the bus starts services in (by default this process's
    // own): a service a client of this bus has started (the accessibility bus that a GTK
    // application asks for, say) then works in the test's runtime folder and display instead of
    // taking over those of the test services. Empty, or why not.
    std::string set_activation_environment(const std::map<std::string, std::string>& env) const;

private:
    int pid_ = -1;
    std::string folder_;
    std::string address_;
    std::string error_;
};

// How the portal answers a request ("GlobalShortcuts.BindShortcuts", "RemoteDesktop.Start", ...).
enum class Answer {
    Grant,   // response 0 with the results
    Refuse,  // response 1: the user cancelled
    Fail,    // response 2: another failure
    Silent,  // the handle is returned, no response ever follows
    Hang,    // the method call itself never gets a reply
};

struct FakePortalOptions {
    std::string bus_address;
    bool registry = true;
    bool global_shortcuts = true;
    bool remote_desktop = true;
    std::uint32_t remote_desktop_version = 2;
    // Like a desktop that keeps an application's bindings: a new session lists the shortcuts the
    // application bound before.
    bool keeps_bindings = false;
};

struct BoundShortcut {
    std::string id;
    std::string description;
    std::optional<std::string> preferred_trigger;
    std::string trigger;  // what the portal chose
};

struct DeviceSelection {
    std::optional<std::uint32_t> types;
    std::optional<std::uint32_t> persist_mode;
    std::optional<std::string> restore_token;
};

struct KeyEvent {
    std::int32_t keysym = 0;
    std::uint32_t state = 0;  // 1 pressed, 0 released
    bool operator==(const KeyEvent&) const = default;
};

// What the portal has seen, in order.
struct FakePortalRecord {
    std::vector<std::string> calls;               // "Registry.Register", "GlobalShortcuts.CreateSession", ...
    std::vector<std::string> callers;             // the unique name behind each call
    std::vector<std::string> registered_app_ids;  // Registry.Register, in order
    std::vector<BoundShortcut> bound;             // every shortcut bound, in order
    std::vector<DeviceSelection> device_selections;  // as asked (whatever the version)
    std::vector<std::string> tokens_issued;  // restore tokens handed out by Start
    std::vector<KeyEvent> keys;              // NotifyKeyboardKeysym
    int consent_dialogs = 0;                 // times the user would have been asked
    int sessions_open = 0;
    int sessions_closed = 0;  // Session.Close calls
    int starts = 0;           // owners so far (a restart adds one)

    int count(const std::string& call) const;
};

class FakePortal {
public:
    // Owns the portal's name when it returns, unless `error()` says why not.
    explicit FakePortal(FakePortalOptions options);
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;
    const std::string& error() const;

    void set_answer(const std::string& request, Answer answer);
    // The binding the desktop chooses instead of the preferred trigger (none: the preferred one,
    // or no key at all when none was preferred).
    void set_chosen_trigger(std::optional<std::string> trigger);
    // A backend that never reports a shortcut's deactivation.
    void set_sends_deactivated(bool sends);
    // Whether a restore token given back is honoured (a token is single use either way).
    void set_accepts_restore_tokens(bool accepts);
    // Hands each NotifyKeyboardKeysym on, as a desktop's portal gives the keys to its compositor:
    // called on the portal's thread before the call is answered.
    void set_key_listener(std::function<void(const KeyEvent&)> listener);

    // Emits Activated / Deactivated for `shortcut_id` to every session that bound it; false when
    // none did (or, for deactivate, when the backend sends none).
    bool activate(const std::string& shortcut_id);
    // Emits `member` of `interface` with `arguments` (GVariant text, whatever its type) from the
    // portal's object to every session's owner, as a rogue or broken portal would; false when no
    // session exists.
    bool emit_raw(const std::string& interface, const std::string& member, const std::string& arguments);
    bool deactivate(const std::string& shortcut_id);
    // Emits ShortcutsChanged with a new binding for `shortcut_id`.
    bool change_trigger(const std::string& shortcut_id, const std::string& trigger);
    // Closes every open session from the portal's side (Session::Closed).
    void close_sessions();
    // Leaves the bus (the name loses its owner) and comes back as a new owner that knows nothing
    // of earlier sessions and registrations.
    void restart();
    void go_away();
    void come_back();

    FakePortalRecord record() const;
    // Waits until `condition` holds for the record (checked at every change), at most `limit`.
    bool wait_until(const std::function<bool(const FakePortalRecord&)>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace voxtera::portal::testing
