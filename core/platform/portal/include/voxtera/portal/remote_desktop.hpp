#pragma once
// The paste keystroke through the desktop's remote-desktop portal (GNOME and KDE on Wayland,
// which give applications no virtual keyboard).
//
// One keyboard-only session, opened when the object is made (at start-up, never at the first
// paste: the desktop's consent dialog must not stall a dictation) and kept for the process's life.
// Where the portal can remember the consent (version 2), it is asked to until the user revokes it,
// and the restore token it gives is kept in a file of mode 0600, replaced after each start, so the
// user is asked once rather than at every login. Every call is bounded; the portal going away and
// coming back opens the session again, and so does a session that ends under it (the desktop
// closes it, or its portal backend restarts): a new consent where the desktop asks for one.

#include "voxtera/paste.hpp"

#include <voxtera/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace voxtera::portal {

// The session's two threads, as the application lists them: the session's worker and the loop
// that delivers the bus's signals.
inline constexpr const char* kRemoteDesktopLoopName = "remote-desktop portal session";
inline constexpr const char* kRemoteDesktopBusLoopName = "remote-desktop portal D-Bus loop";

struct RemoteDesktopOptions {
    // The application id registered with the portal's host registry; empty: none.
    std::string app_id;
    // Where the restore token is kept (empty: the consent is not remembered).
    std::filesystem::path token_file;
    std::string bus_address;  // empty: the session bus
    std::chrono::milliseconds call_limit{10000};
    std::chrono::milliseconds response_limit{10000};
    // Each key of the paste shortcut: the dictation's job waits on it.
    std::chrono::milliseconds key_limit{2000};
    // The user's answer to the consent dialog.
    std::chrono::milliseconds consent_limit{std::chrono::minutes(3)};
    // The desktop's portal backends ("org.freedesktop.impl.portal.desktop.gnome"): one that gets
    // a new owner (a restart) leaves the portal's session in place but dead, so the session is
    // opened again. Empty: every backend under org.freedesktop.impl.portal.desktop counts.
    std::vector<std::string> backend_names;
};

struct RemoteDesktopStatus {
    enum class State {
        Starting,     // the session is being opened (the desktop may be asking the user)
        Ready,        // keys can be sent
        Unavailable,  // no portal, or no remote-desktop service in it (or it went away)
        Refused,      // the user declined
        Expired,      // the user did not answer the desktop's dialog in time; it was withdrawn
        Failed,       // the portal failed or did not answer
    };
    State state = State::Starting;
    // The consent is remembered for the next start (a restore token is kept).
    bool remembered = false;
    std::string detail;  // English, for the log

    bool operator==(const RemoteDesktopStatus&) const = default;
};

// Key symbols of the paste shortcut.
inline constexpr std::int32_t kKeysymControlLeft = 0xffe3;
inline constexpr std::int32_t kKeysymV = 0x0076;

class RemoteDesktopSession {
public:
    using StatusHandler = std::function<void(const RemoteDesktopStatus&)>;

    // Starts opening the session on a thread of its own and returns at once.
    RemoteDesktopSession(RemoteDesktopOptions options, StatusHandler on_status = nullptr);
    // Closes the session and stops the thread.
    ~RemoteDesktopSession();
    RemoteDesktopSession(const RemoteDesktopSession&) = delete;
    RemoteDesktopSession& operator=(const RemoteDesktopSession&) = delete;

    // Presses (true) or releases a key by its key symbol; an error text when the session is not
    // ready or the portal refuses. Waits at most the key limit.
    expected<void, std::string> send_keysym(std::int32_t keysym, bool pressed);
    // Asks again (the user declined earlier, or the session failed): a new session is opened.
    void request_consent();
    RemoteDesktopStatus status() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// A paste backend whose keystroke goes through the session and whose clipboard is another
// backend's (the X11 service where the desktop bridges the selections, data control elsewhere;
// none: only its keys are used, the clipboard being another backend's). Without the user's
// consent (refused, the portal gone or not back yet) the keystroke fails at once and the dictated
// text stays on the clipboard, for the user to paste by hand.
class PortalKeysBackend final : public paste::Backend {
public:
    PortalKeysBackend(std::shared_ptr<paste::Backend> clipboard, std::shared_ptr<RemoteDesktopSession> session);
    expected<std::unique_ptr<paste::Clipboard>, std::string> open_clipboard() override;
    // Fails with the reason while the session is not ready.
    expected<std::unique_ptr<paste::KeySender>, std::string> open_key_sender() override;
    std::string key_sender_name() const override { return "remote-desktop portal session"; }
    bool saves_clipboard() const override;
    bool keeps_text_when_keys_fail() const override { return true; }
    expected<void, std::string> hand_over_clipboard(std::chrono::milliseconds limit) override;
    expected<void, std::string> keep_clipboard(const std::vector<std::string>& keeper_command) override;

private:
    std::shared_ptr<paste::Backend> clipboard_;
    std::shared_ptr<RemoteDesktopSession> session_;
};

}  // namespace voxtera::portal
